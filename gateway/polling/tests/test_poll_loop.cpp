// The poll loop over a scripted backend: the schedule, the alert changes and their codes,
// GET_DATA and what is handed to publish, without a PLC or a broker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/polling/backend.h"
#include "gateway/polling/poll_loop.h"

namespace {

// What the scripted PLC answers; the exchanges take the next item of their list per call.
struct script {
    std::vector<tag_value> tags;
    std::vector<alert_bit> alerts;
    std::size_t tag_at = 0, alert_at = 0;
    int opens = 0;
};
script plc_script;
std::vector<std::string> published;

bool open_ok(const plc_config&, plc_way& way)
{
    ++plc_script.opens;
    way.fd = 99;
    return true;
}
void close_noop(plc_way&) {}
tag_value next_tag(const plc_config&, exchange_state&, int fd, int)
{
    EXPECT_EQ(fd, 99);
    return plc_script.tag_at < plc_script.tags.size() ? plc_script.tags[plc_script.tag_at++]
                                                      : std::nullopt;
}
alert_bit next_alert(const plc_config&, int, int)
{
    return plc_script.alert_at < plc_script.alerts.size() ? plc_script.alerts[plc_script.alert_at++]
                                                          : std::nullopt;
}
bool no_write(const plc_config&, int, int, const char*)
{
    return false;
}
number_kind no_kind(const plc_config&, const tag_config&)
{
    return number_kind::none;
}
void keep(std::string payload, plc_config&)
{
    published.push_back(std::move(payload));
}

const backend scripted{"scripted", false,   open_ok, close_noop, next_tag, next_alert,
                       no_write,   no_kind, "%s",    nullptr,    "",       "",
                       "",         "",      nullptr, "",         ""};

struct fixture : ::testing::Test {
    std::unique_ptr<plc_config> plc = create_plc_config();
    void SetUp() override
    {
        plc_script = script{};
        published.clear();
        plc->shared.tags_period = 5;
        plc->shared.alarms_period = 10;
    }
    void add_tag(const char* id)
    {
        plc->tags[plc->tag_count] = create_tag_config();
        plc->tags[plc->tag_count++]->tag_id = id;
    }
    void add_alert(const char* index, const char* severity)
    {
        plc->alarm_tags[plc->alarm_tag_count] = create_alert_config();
        plc->alarm_tags[plc->alarm_tag_count]->index = index;
        plc->alarm_tags[plc->alarm_tag_count++]->severity = severity;
    }
    bool has(std::size_t cycle, const std::string& entry) const
    {
        return cycle < published.size() && published[cycle].find(entry) != std::string::npos;
    }
};

using PollLoop = fixture;

}  // namespace

TEST_F(PollLoop, EachPassSetsItsNextTimeAndIsDueExactlyThen)
{
    add_tag("t");
    add_alert("a", "MAJOR");
    poller p(*plc, scripted, keep);
    plc_script.tags = {"1"};
    plc_script.alerts = {1};
    run_cycle(p, 1000);
    EXPECT_EQ(p.next_tag.load(), 1005);
    EXPECT_EQ(p.next_alert.load(), 1010);
    // Due at the very second, not one later: a late schedule drifts every period.
    EXPECT_FALSE(is_due(5, 1004, p.next_tag));
    EXPECT_TRUE(is_due(5, 1005, p.next_tag));
    EXPECT_FALSE(is_due(0, 1005, p.next_tag));
    EXPECT_FALSE(is_due(-1, 2000, p.next_tag));
    // A cycle with only the tags due leaves the alert schedule alone.
    plc_script.tags.push_back("2");
    run_cycle(p, 1005);
    EXPECT_EQ(p.next_tag.load(), 1010);
    EXPECT_EQ(p.next_alert.load(), 1010);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_TRUE(has(1, "\"tag.t\":2"));
    EXPECT_FALSE(has(1, "alert.a"));
}

TEST_F(PollLoop, AnAlertIsSentOnlyWhenItsStateChanges)
{
    add_alert("a", "CRITICAL");
    poller p(*plc, scripted, keep);
    plc->shared.tags_period = 0;
    plc_script.alerts = {1, 1, 0, std::nullopt, 0, 1};
    for (int64_t now : {100, 110, 120, 130, 140, 150})
        run_cycle(p, now);
    // An empty cycle hands nothing on (TCP kinds publish only cycles with an entry).
    ASSERT_EQ(published.size(), 3u);
    EXPECT_TRUE(has(0, "\"alert.a\":4"));  // first reading: always a change
    EXPECT_TRUE(has(1, "\"alert.a\":0"));  // 1 -> 0 (the second 1 was no change)
    EXPECT_TRUE(has(2, "\"alert.a\":4"));  // 0 -> 1; a failed read and a repeated 0 send nothing
}

TEST_F(PollLoop, UnknownSeverityTakesTheCodeOfThePreviousAlertOfThePoller)
{
    add_alert("a", "MINOR");
    add_alert("b", "SEVERE");  // not one of the four words
    poller p(*plc, scripted, keep);
    plc->shared.tags_period = 0;
    plc_script.alerts = {1, 1};
    run_cycle(p, 100);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_TRUE(has(0, "\"alert.a\":2"));
    EXPECT_TRUE(has(0, "\"alert.b\":2"));
    // The previous code is the poller's, kept across cycles.
    plc_script.alerts = {0, 0, std::nullopt, 1};
    plc_script.alert_at = 0;
    run_cycle(p, 110);  // a -> 0, b -> 0: both code 0
    run_cycle(p, 120);  // a unread, b -> 1: the last code set was 0, so b sends 0
    ASSERT_EQ(published.size(), 3u);
    EXPECT_TRUE(has(2, "\"alert.b\":0"));
}

TEST_F(PollLoop, GetDataRunsBothPassesWhenNothingIsDue)
{
    add_tag("t");
    add_alert("a", "WARNING");
    poller p(*plc, scripted, keep);
    p.next_tag = 5000;
    p.next_alert = 5000;
    plc->shared.getdata_requested = 1;
    plc_script.tags = {"7"};
    plc_script.alerts = {1};
    run_cycle(p, 1000);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_TRUE(has(0, "\"tag.t\":7"));
    EXPECT_TRUE(has(0, "\"alert.a\":1"));
    EXPECT_EQ(p.next_tag.load(), 1005);  // GET_DATA re-bases the schedule
}
