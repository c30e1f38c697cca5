// The reconnect throttle: never faster than once a second, growing to about a minute.
#include <gtest/gtest.h>

#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"

namespace {

TEST(ReconnectGate, PauseGrowsWithJitterAndStaysWithinBounds)
{
    struct row {
        int failures;
        int64_t low, high;
    };
    const row rows[] = {
        {0, 1000, 1000}, {1, 1000, 1250}, {2, 1500, 2500}, {3, 3000, 5000},
        {5, 12000, 20000}, {7, 45000, 60000}, {20, 45000, 60000}, {1000, 45000, 60000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.failures);
        int64_t lo = INT64_MAX, hi = 0;
        for (uint32_t rnd : {0u, 1u, 12345u, 0x7fffffffu, 0xffffffffu}) {
            int64_t p = gate_pause_ms(r.failures, rnd);
            lo = std::min(lo, p);
            hi = std::max(hi, p);
        }
        EXPECT_GE(lo, r.low);
        EXPECT_LE(hi, r.high);
    }
}

TEST(ReconnectGate, AtMostOnePerSecondAndBackOffWhileAway)
{
    reconnect_gate g;
    EXPECT_TRUE(gate_may_try(g, 0));
    gate_record(g, true, 10000);
    EXPECT_FALSE(gate_may_try(g, 10999));
    EXPECT_TRUE(gate_may_try(g, 11000));
    int64_t t = 11000, last_pause = 0;
    for (int i = 0; i < 12; ++i) {
        gate_record(g, false, t);
        int64_t pause = g.next_allowed_ms - t;
        EXPECT_GE(pause, cloud_defaults::reconnect_min_gap_ms);
        EXPECT_LE(pause, cloud_defaults::reconnect_max_pause_ms);
        if (i >= 2 && i < 6) {
            EXPECT_GT(pause, last_pause);
        }
        last_pause = pause;
        t = g.next_allowed_ms;
    }
    EXPECT_GE(last_pause, 45000);
    gate_record(g, true, t);
    EXPECT_EQ(g.failures, 0);
    EXPECT_EQ(g.next_allowed_ms - t, 1000);
}

}  // namespace
