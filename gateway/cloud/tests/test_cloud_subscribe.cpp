// The subscriptions' SUBSCRIBE packets: one QoS per packet, at most eight topics each, every
// topic exactly once, in table order within its QoS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/cloud/mqtt_link.h"

namespace {

// Topics are named after their position, t0, t1 and so on, so the table's order is known and a
// packet can be written as a list of indices.
std::vector<subscription> table_of(const std::vector<int>& qos)
{
    std::vector<subscription> t;
    for (size_t i = 0; i < qos.size(); ++i)
        t.push_back({"t" + std::to_string(i), qos[i]});
    return t;
}

TEST(SubscribePackets, GroupedByQosAtMostEightEach)
{
    struct row {
        const char* what;
        std::vector<int> qos;
        // Each inner list is one packet, holding indices into the table rather than topics.
        std::vector<std::vector<int>> packets;
    };
    // In the last row the three topics at QoS 1 leave room for five more, but a packet is not
    // filled up with another QoS; the ten at 0 then split into eight and two. Interleaved entries
    // are gathered by QoS, not cut at each change.
    const row rows[] = {
        {"none", {}, {}},
        {"one", {1}, {{0}}},
        {"shadow and two writes at 0", {1, 1, 1, 0, 0}, {{0, 1, 2}, {3, 4}}},
        {"shadow and six writes at 0",
         {1, 1, 1, 0, 0, 0, 0, 0, 0},
         {{0, 1, 2}, {3, 4, 5, 6, 7, 8}}},
        {"nine at 1: eight and one", {1, 1, 1, 1, 1, 1, 1, 1, 1}, {{0, 1, 2, 3, 4, 5, 6, 7}, {8}}},
        {"exactly eight", {1, 1, 1, 1, 1, 1, 1, 1}, {{0, 1, 2, 3, 4, 5, 6, 7}}},
        {"interleaved", {1, 0, 1, 0, 1}, {{0, 2, 4}, {1, 3}}},
        {"seventeen",
         std::vector<int>(17, 1),
         {{0, 1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13, 14, 15}, {16}}},
        {"ten at 0 after three at 1",
         {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {{0, 1, 2}, {3, 4, 5, 6, 7, 8, 9, 10}, {11, 12}}},
    };
    for (const row& r : rows) {
        std::vector<subscription> t = table_of(r.qos);
        std::vector<std::vector<int>> got = subscribe_packets(t);
        EXPECT_EQ(got, r.packets) << r.what;
        // Compares each topic's QoS with that of its packet's first topic, so the one-QoS rule is
        // tested on the table itself, apart from the expected lists.
        for (const auto& p : got)
            for (int i : p)
                EXPECT_EQ(t[size_t(i)].qos, t[size_t(p[0])].qos) << r.what;
    }
}

}  // namespace
