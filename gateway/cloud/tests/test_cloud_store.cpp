// The unsent-data store: which payloads are delivered, in what order, and what stays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/cloud/cloud_link.h"

namespace {

// "<prefix><n>", appended in place: GCC 12's -O3 warns falsely (-Wrestrict) on
// "literal" + std::string.
std::string numbered(const char* prefix, int n)
{
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

// Delivery outcomes handed out in order, and what was offered.
std::vector<int> outcomes;
size_t next_outcome = 0;
std::vector<std::string> offered;
std::vector<std::string> delivered;

int scripted_deliver(const std::string& payload, plc_config&)
{
    offered.push_back(payload);
    int ok = next_outcome < outcomes.size() ? outcomes[next_outcome++] : 0;
    if (ok)
        delivered.push_back(payload);
    return ok;
}

std::vector<std::string> slots(const unsent_store& s)
{
    std::vector<std::string> out;
    for (const auto& slot : s)
        out.push_back(slot ? *slot : "-");
    return out;
}

struct StoreTest : ::testing::Test {
    plc_config plc;
    unsent_store store{};
    void SetUp() override
    {
        outcomes.clear();
        next_outcome = 0;
        offered.clear();
        delivered.clear();
    }
    void send(const std::string& p, std::vector<int> script)
    {
        outcomes = std::move(script);
        next_outcome = 0;
        store_and_forward(p, store, plc, scripted_deliver);
    }
};

TEST_F(StoreTest, LinkDownFillsSlotsInOrderAndThe33rdDropsSlotZero)
{
    for (int i = 0; i < 32; ++i)
        send(numbered("p", i), {});
    offered.clear();
    send("p32", {});
    auto s = slots(store);
    EXPECT_EQ(s.front(), "p1");
    EXPECT_EQ(s.back(), "p32");
    for (int i = 0; i < UNSENT_SLOTS; ++i)
        EXPECT_EQ(s[i], numbered("p", i + 1));
    // While down only the first stored payload and the new one are tried each cycle.
    EXPECT_EQ(offered, (std::vector<std::string>{"p0", "p32"}));
}

TEST_F(StoreTest, EdgeCases)
{
    struct row {
        const char* name;
        std::vector<std::string> before;  // "-" is an empty slot
        std::vector<int> script;          // outcomes of the delivery tries, in order
        std::vector<std::string> delivered_order;
        std::vector<std::string> after;  // first slots after the call; the rest empty
    };
    const row rows[] = {
        {"link back: slots 0-4 then the new one, store empty",
         {"a", "b", "c", "d", "e"},
         {1, 1, 1, 1, 1, 1},
         {"a", "b", "c", "d", "e", "new"},
         {}},
        {"slot 1 fails: slot 0 freed, rest stay, new lands in slot 0",
         {"a", "b", "c"},
         {1, 0, 0},
         {"a"},
         {"new", "b", "c"}},
        {"resend fails but the new payload still gets its try",
         {"a", "b"},
         {0, 1},
         {"new"},
         {"a", "b"}},
        {"gaps are skipped and the lowest empty slot is filled",
         {"-", "a", "-", "b"},
         {1, 1, 0},
         {"a", "b"},
         {"new"}},
        {"empty store, delivered at once", {}, {1}, {"new"}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        store = {};
        for (size_t i = 0; i < r.before.size(); ++i)
            if (r.before[i] != "-")
                store[i] = r.before[i];
        delivered.clear();
        send("new", r.script);
        EXPECT_EQ(delivered, r.delivered_order);
        auto s = slots(store);
        std::vector<std::string> expect(UNSENT_SLOTS, "-");
        for (size_t i = 0; i < r.after.size(); ++i)
            expect[i] = r.after[i];
        EXPECT_EQ(s, expect);
    }
}

TEST_F(StoreTest, NothingIsDeliveredTwiceOverAnOutageAndRecovery)
{
    for (int i = 0; i < 5; ++i)
        send(numbered("p", i), {});
    send("p5", {1, 1, 1, 1, 1, 1});
    send("p6", {1});
    EXPECT_EQ(delivered, (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4", "p5", "p6"}));
    for (const auto& slot : store)
        EXPECT_FALSE(slot.has_value());
}

TEST(CloudTopics, TelemetryTopicIsCutTo127Characters)
{
    plc_config plc;
    plc.orb_device_id = std::string(100, 'd');
    plc.serial_number = std::string(60, 's');
    plc.orb_asset_serial = &*plc.serial_number;
    std::string t = telemetry_topic(plc);
    EXPECT_EQ(t.size(), 127u);
    EXPECT_EQ(t.substr(0, 10), "v1/device/");
    plc.orb_device_id = "dev1";
    EXPECT_EQ(telemetry_topic(plc), "v1/device/dev1/asset/" + std::string(60, 's') + "/tag");
}

}  // namespace
