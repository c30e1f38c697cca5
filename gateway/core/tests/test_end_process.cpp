// A fatal exit while other threads run: end_process_now must not run the static
// destructors (std::exit would, under the feet of a poller still using those objects).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "gateway/core/stop.h"

namespace {

struct says_when_destroyed {
    ~says_when_destroyed() { (void)!write(2, "destroyed", 9); }
};

std::atomic<bool> in_use{false};

[[noreturn]] void exit_while_a_thread_runs(bool immediate)
{
    static says_when_destroyed shared_object;
    std::thread user([] {
        in_use = true;
        for (;;)
            pause_unless_stopping(std::chrono::milliseconds(10));
    });
    user.detach();
    while (!in_use)
        std::this_thread::yield();
    if (immediate)
        end_process_now(3);
    std::exit(3);
}

}  // namespace

TEST(EndProcess, ExitsWithItsStatusAndRunsNoStaticDestructor)
{
    EXPECT_EXIT(exit_while_a_thread_runs(true), ::testing::ExitedWithCode(3), "^$");
    // The fixture shows the fault it guards against: an ordinary exit runs the destructor.
    EXPECT_EXIT(exit_while_a_thread_runs(false), ::testing::ExitedWithCode(3), "destroyed");
}
