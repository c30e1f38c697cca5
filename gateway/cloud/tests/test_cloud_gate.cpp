// The connection gate: exponential backoff with full jitter above a fixed 1.5 s, capped at
// reconnect_max_s, failures forgotten only after 30 s connected, and never two attempts
// within a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"

namespace {

TEST(ReconnectGate, WaitBoundsGrowWithFailuresUpToTheCap)
{
    struct row {
        int failures, max_s;
        int64_t low, high;
    };
    const row rows[] = {
        {0, 120, 1500, 3500},    {1, 120, 1500, 5500},
        {2, 120, 1500, 9500},    {5, 120, 1500, 65500},
        {6, 120, 1500, 121500},  {7, 120, 1500, 121500},
        {30, 120, 1500, 121500}, {INT32_MAX, 120, 1500, 121500},
        {3, 5, 1500, 6500},      {0, 1, 1500, 2500},
        {10, 0, 1500, 2500},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.failures << " failures, max " << r.max_s);
        int64_t lo = INT64_MAX, hi = 0;
        for (uint32_t rnd : {0u, 1u, 12345u, 0x7fffffffu, 0xfffffffeu, 0xffffffffu}) {
            int64_t w = gate_wait_ms(r.failures, r.max_s, rnd);
            lo = std::min(lo, w);
            hi = std::max(hi, w);
        }
        EXPECT_EQ(lo, r.low);
        EXPECT_LE(hi, r.high);
    }
}

TEST(ReconnectGate, WaitsAreSpreadEvenlyOverTheirRange)
{
    // Full jitter: a fleet's attempts after one outage spread over the whole window.
    reconnect_gate g;
    g.seed = 12345;
    for (int k : {0, 3, 8}) {
        SCOPED_TRACE(k);
        int64_t span = std::min<int64_t>(120000, int64_t(2000) << k);
        std::vector<int> bins(10, 0);
        const int n = 20000;
        double sum = 0;
        for (int i = 0; i < n; ++i) {
            int64_t w = gate_wait_ms(k, 120, gate_random(g)) - 1500;
            ASSERT_GE(w, 0);
            ASSERT_LE(w, span);
            sum += double(w);
            ++bins[std::min<int64_t>(9, w * 10 / (span + 1))];
        }
        EXPECT_NEAR(sum / n, span / 2.0, span * 0.02);
        for (int b : bins)
            EXPECT_NEAR(b, n / 10, n / 10 * 0.15);
    }
}

TEST(ReconnectGate, FailuresGrowUntilThirtySecondsConnected)
{
    reconnect_gate g;
    g.max_s = 120;
    EXPECT_TRUE(gate_may_try(g, 0));  // the very first attempt goes at once
    int64_t t = 0;
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(gate_may_try(g, t));
        gate_attempt(g, t);
        EXPECT_FALSE(gate_may_try(g, t + 999));
        gate_failed(g, t);
        int64_t wait = g.next_allowed_ms - t;
        EXPECT_GE(wait, 1500);
        EXPECT_LE(wait, 1500 + std::min<int64_t>(120000, int64_t(2000) << i));
        EXPECT_FALSE(gate_may_try(g, g.next_allowed_ms - 1));
        t = g.next_allowed_ms;
    }
    EXPECT_EQ(g.failures, 8);
    EXPECT_EQ(g.attempts, 8);
    // A connection that drops after 29 s does not reset the count: flapping backs off too.
    gate_attempt(g, t);
    gate_connected(g, t);
    gate_tick(g, t + 29000);
    EXPECT_EQ(g.failures, 8);
    gate_failed(g, t + 29000);
    EXPECT_EQ(g.failures, 9);
    t = g.next_allowed_ms;
    // 30 s connected: forgotten, and the next wait is the short one again.
    gate_attempt(g, t);
    gate_connected(g, t);
    gate_tick(g, t + 30000);
    EXPECT_EQ(g.failures, 0);
    gate_failed(g, t + 40000);
    EXPECT_LE(g.next_allowed_ms - (t + 40000), 3500);
}

TEST(ReconnectGate, NeverTwoAttemptsWithinASecond)
{
    reconnect_gate g;
    gate_attempt(g, 5000);
    g.next_allowed_ms = 0;  // even if a wait were shorter, the gap holds
    EXPECT_FALSE(gate_may_try(g, 5999));
    EXPECT_TRUE(gate_may_try(g, 6000));
}

}  // namespace
