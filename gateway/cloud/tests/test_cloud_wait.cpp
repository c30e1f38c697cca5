// The running loop's wait: it ends at the nearest timed duty, whichever that is, never
// below zero, and at most idle_wait_ms when nothing nearer is timed.
#include <gtest/gtest.h>

#include <cstdint>

#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"

namespace {

using cloud_defaults::idle_wait_ms;

struct duty {
    const char* name;
    int64_t loop_deadlines::*deadline;
};
const duty duties[] = {
    {"connack", &loop_deadlines::connack},
    {"reconnect", &loop_deadlines::reconnect},
    {"publish", &loop_deadlines::publish},
    {"puback", &loop_deadlines::puback},
    {"resubscribe", &loop_deadlines::resubscribe},
    {"health", &loop_deadlines::health},
    {"spool", &loop_deadlines::spool},
    {"keepalive", &loop_deadlines::keepalive},
};
constexpr int64_t now = 5000000;

TEST(LoopWait, EachDutyEndsTheWaitWhenItIsTheNearest)
{
    struct row {
        int64_t mine, others;  // deadlines against now; no_deadline: not timed
        int wait;
    };
    const row rows[] = {
        {1234, 5000, 1234},         // nearest of all
        {1234, no_deadline, 1234},  // the only one timed
        {0, 20, 0},                 // due now
        {-700, 20, 0},              // already past: no wait at all
        {idle_wait_ms - 1, no_deadline, idle_wait_ms - 1},
        {idle_wait_ms + 1, no_deadline, idle_wait_ms},  // beyond the cap
        {3 * idle_wait_ms, 2 * idle_wait_ms, idle_wait_ms},
    };
    for (const duty& d : duties)
        for (const row& r : rows) {
            SCOPED_TRACE(testing::Message()
                         << d.name << " at " << r.mine << ", the others at " << r.others);
            loop_deadlines all;
            for (const duty& other : duties)
                if (r.others != no_deadline)
                    all.*other.deadline = now + r.others;
            all.*d.deadline = now + r.mine;
            EXPECT_EQ(loop_wait_ms(all, now), r.wait);
        }
}

TEST(LoopWait, NothingTimedWaitsTheCap)
{
    EXPECT_EQ(loop_wait_ms(loop_deadlines{}, now), idle_wait_ms);
    EXPECT_EQ(loop_wait_ms(loop_deadlines{}, 0), idle_wait_ms);
    // The keep-alive check is timed on every connection, well within the keep-alive, and
    // never more than 10 s apart: a PINGREQ or a missing PINGRESP is at most that late.
    for (int k : {cloud_defaults::keepalive_min_s, 59, cloud_defaults::keepalive_s, 61, 600,
                  cloud_defaults::keepalive_max_s}) {
        int check = cloud_defaults::keepalive_check_ms_for(k);
        EXPECT_LE(check * 4, k * 1000) << k;
        EXPECT_LE(check, 10000) << k;
        EXPECT_GE(check, 5000) << k;
    }
}

// The health reporter's own deadline: the end of the gap of a change held back, nothing
// while the reported health is current or not known.
TEST(LoopWait, AHeldBackHealthChangeIsDueAtTheEndOfItsGap)
{
    health_reporter r;
    plc_health h{-1, 0, health_error::none, 0};
    EXPECT_EQ(health_held_until(r, 0, h), no_deadline);  // not known yet
    h = {1, 5, health_error::none, 1};
    ASSERT_TRUE(health_due(r, 0, h, 2000));
    EXPECT_EQ(health_held_until(r, 0, h), no_deadline);  // reported as it is
    h = {0, 8, health_error::no_reply, 2};
    ASSERT_FALSE(health_due(r, 0, h, 4000));
    EXPECT_EQ(health_held_until(r, 0, h), 2000 + cloud_defaults::health_report_gap_ms);
    EXPECT_EQ(health_held_until(r, 1, h), 0);  // another PLC, never reported: due now
    health_resend_all(r);
    h.changes = 1;  // after a reconnect the unchanged health goes out again, after the gap
    EXPECT_EQ(health_held_until(r, 0, h), 2000 + cloud_defaults::health_report_gap_ms);
}

}  // namespace
