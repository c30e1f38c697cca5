// Fatal exits: with other threads running end_process_now must not run the static
// destructors (std::exit would, under the feet of a poller still using those objects); an
// allocation failure says what could not be allocated.
#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <thread>

#include "gateway/records/memory.h"
#include "gateway/records/stop.h"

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

// An allocation failure: the message of the innermost note of the thread (or the general
// one), at LOG_ERR, then status 1, with no exception to unwind.
TEST(OutOfMemory, TheInnermostNoteSaysWhatCouldNotBeAllocated)
{
    const auto fail = [](bool noted, bool nested) {
        openlog("t", LOG_PERROR, LOG_USER);  // the message on stderr as well
        install_out_of_memory_handler();
        allocation_note outer("FERROX: Unable to allocate memory for tag data, exiting\n");
        if (!noted) {
            allocation_note inner(nullptr);
            std::get_new_handler()();
        }
        if (nested) {
            allocation_note inner("FERROX: Unable to allocate memory for configuration, exiting\n");
            std::get_new_handler()();
        }
        std::get_new_handler()();
    };
    EXPECT_EXIT(fail(true, false), ::testing::ExitedWithCode(1),
                "Unable to allocate memory for tag data, exiting");
    EXPECT_EXIT(fail(true, true), ::testing::ExitedWithCode(1),
                "Unable to allocate memory for configuration, exiting");
    EXPECT_EXIT(fail(false, false), ::testing::ExitedWithCode(1), "FERROX: out of memory, exiting");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(OutOfMemory, AFailedNewReachesTheHandler)
{
    EXPECT_EXIT(
        {
            openlog("t", LOG_PERROR, LOG_USER);
            install_out_of_memory_handler();
            allocation_note about("FERROX: Unable to allocate memory for plc_config, exiting\n");
            // More than any machine has: malloc refuses it.
            volatile std::size_t huge = std::size_t(-1) / 4;
            ::operator delete(::operator new(huge));
        },
        ::testing::ExitedWithCode(1), "Unable to allocate memory for plc_config, exiting");
}
#endif
