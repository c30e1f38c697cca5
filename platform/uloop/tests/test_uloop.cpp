/*
 * Runs the timer loop against the real clock and checks the order of handlers, their timing and
 * the ways a run can stop. Handlers are plain function pointers without a context argument, so
 * they report through the globals here, which SetUp resets before each test. SetUp also arms a
 * 3-second fallback timer, and the tests arm shorter ones that end the run first.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/uloop/uloop.h"

namespace {

using clk = std::chrono::steady_clock;

// Handlers receive just the uloop_timeout pointer, so the id and firing time sit behind it in one
// struct. Moving t from first place would break the cast in record.
struct fired_timer {
    uloop_timeout t;
    int id = 0;
    clk::time_point at{};
};

std::vector<int> order;
clk::time_point started;
int repeats = 0;
bool fallback_fired = false;

void record(uloop_timeout* t)
{
    auto* f = reinterpret_cast<fired_timer*>(t);  // t is the first member
    f->at = clk::now();
    order.push_back(f->id);
}

void end_loop(uloop_timeout*)
{
    uloop_end();
}

void fallback(uloop_timeout*)
{
    fallback_fired = true;
    uloop_end();
}

long ms_since_start(clk::time_point at)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(at - started).count());
}

struct Uloop : ::testing::Test {
    uloop_timeout stopper{};
    // Still armed when a test ends normally. TearDown's uloop_done unlinks it before the fixture's
    // memory goes away.
    uloop_timeout guard{};
    void SetUp() override
    {
        ASSERT_EQ(uloop_init(), 0);
        order.clear();
        repeats = 0;
        fallback_fired = false;
        started = clk::now();
        guard.cb = fallback;  // a loop that fails to stop still ends the test
        uloop_timeout_set(&guard, 3000);
    }
    void TearDown() override { uloop_done(); }
};

TEST_F(Uloop, TimersFireInExpiryOrderAndNotEarly)
{
    const int delays[] = {60, 10, 35, 0, -5};
    std::vector<fired_timer> timers(std::size(delays));
    for (size_t i = 0; i < timers.size(); ++i) {
        timers[i].id = delays[i];
        timers[i].t.cb = record;
        ASSERT_EQ(uloop_timeout_set(&timers[i].t, delays[i]), 0);
    }
    stopper.cb = end_loop;
    uloop_timeout_set(&stopper, 100);
    EXPECT_EQ(uloop_run(), 0);
    // 0 and -5 both expire at once, because negative delays count as zero, and 0 was armed first.
    EXPECT_EQ(order, (std::vector<int>{0, -5, 10, 35, 60}));  // equal expiries: arming order
    for (const auto& f : timers) {
        EXPECT_GE(ms_since_start(f.at), std::max(f.id, 0));
        EXPECT_LT(ms_since_start(f.at), std::max(f.id, 0) + 50);
        EXPECT_FALSE(f.t.pending);
    }
    EXPECT_FALSE(fallback_fired);
}

TEST_F(Uloop, CancelAddAndRemaining)
{
    fired_timer a, b;
    a.id = 1;
    b.id = 2;
    a.t.cb = b.t.cb = record;
    EXPECT_EQ(uloop_timeout_remaining(&a.t), -1);
    EXPECT_EQ(uloop_timeout_cancel(&a.t), -1);
    ASSERT_EQ(uloop_timeout_set(&a.t, 20), 0);
    ASSERT_EQ(uloop_timeout_set(&b.t, 1000), 0);
    EXPECT_EQ(uloop_timeout_add(&a.t), -1);  // already armed
    int left = uloop_timeout_remaining(&b.t);
    EXPECT_GT(left, 900);
    EXPECT_LE(left, 1000);
    EXPECT_EQ(uloop_timeout_set(&b.t, 40), 0);  // re-arming moves it, never duplicates
    EXPECT_EQ(uloop_timeout_cancel(&a.t), 0);
    EXPECT_FALSE(a.t.pending);
    stopper.cb = end_loop;
    uloop_timeout_set(&stopper, 80);
    uloop_run();
    // Without the cancel, timer 1 would run at 20 ms. Without the move from 1000 to 40 ms, timer 2
    // would miss the stop at 80 ms.
    EXPECT_EQ(order, std::vector<int>{2});
}

void rearm_three_times(uloop_timeout* t)
{
    if (++repeats < 3)
        uloop_timeout_set(t, 15);
    else
        uloop_end();
}

TEST_F(Uloop, HandlerRearmsItsOwnTimer)
{
    uloop_timeout t{};
    t.cb = rearm_three_times;
    uloop_timeout_set(&t, 10);
    uloop_run();
    EXPECT_EQ(repeats, 3);
    long took = ms_since_start(clk::now());
    // The three expiries add up: 10 + 15 + 15 = 40 ms.
    EXPECT_GE(took, 40);
    EXPECT_LT(took, 500);
}

struct signal_case {
    int sig;
    bool from_other_thread;  // the loop idles in poll with nothing due for seconds
};

TEST_F(Uloop, SigintAndSigtermCancelTheRun)
{
    const signal_case cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGTERM, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        fallback_fired = false;
        uloop_timeout_set(&guard, 3000);
        // Static, because a lambda that converts to a plain function pointer cannot capture c.
        static int to_raise;
        to_raise = c.sig;
        uloop_timeout self{};
        self.cb = [](uloop_timeout*) { raise(to_raise); };
        std::thread sender;
        if (c.from_other_thread)
            sender = std::thread([sig = c.sig] {
                // Gives uloop_run time to install its handlers. A signal before that would take
                // the default action and kill the test process.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                kill(getpid(), sig);
            });
        else
            uloop_timeout_set(&self, 20);
        EXPECT_EQ(uloop_run(), c.sig);
        if (sender.joinable())
            sender.join();
        EXPECT_TRUE(uloop_cancelled);
        EXPECT_FALSE(fallback_fired);
        // The handlers are ours only while the loop runs.
        struct sigaction now {};
        sigaction(c.sig, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
}

}  // namespace
