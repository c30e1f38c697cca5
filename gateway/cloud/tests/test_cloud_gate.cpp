// The reconnect throttle: never faster than once a second, and never much slower while
// the broker is away, so that a broker that is back is found before stored telemetry is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"

namespace {

TEST(ReconnectGate, PauseHasJitterAndStaysNearOneSecond)
{
    struct row {
        int failures;
        int64_t low, high;
    };
    const row rows[] = {
        {0, 1000, 1000}, {1, 1000, 1250},  {2, 1000, 1250},    {3, 1000, 1250},
        {7, 1000, 1250}, {60, 1000, 1250}, {1000, 1000, 1250}, {INT32_MAX, 1000, 1250},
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

TEST(ReconnectGate, AtMostOnePerSecondAndNoGrowingPauseWhileAway)
{
    reconnect_gate g;
    EXPECT_TRUE(gate_may_try(g, 0));
    gate_record(g, true, 10000);
    EXPECT_FALSE(gate_may_try(g, 10999));
    EXPECT_TRUE(gate_may_try(g, 11000));
    // A minute and a half of failures (the broker away): every pause stays between 1 and
    // 1.25 s, and the pauses are not all the same (jitter).
    int64_t t = 11000, shortest = INT64_MAX, longest = 0;
    for (int i = 0; i < 80; ++i) {
        gate_record(g, false, t);
        int64_t pause = g.next_allowed_ms - t;
        EXPECT_FALSE(gate_may_try(g, g.next_allowed_ms - 1));
        shortest = std::min(shortest, pause);
        longest = std::max(longest, pause);
        t = g.next_allowed_ms;
    }
    EXPECT_GE(shortest, 1000);
    EXPECT_LE(longest, 1250);
    EXPECT_GT(longest, shortest);
    EXPECT_LE(t - 11000, 80 * 1250);
    gate_record(g, true, t);
    EXPECT_EQ(g.failures, 0);
    EXPECT_EQ(g.next_allowed_ms - t, 1000);
}

}  // namespace
