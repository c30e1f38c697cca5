// The pause every idle loop sleeps in: its whole length without a stop, and over at once
// when the stop comes from another thread.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "gateway/records/stop.h"

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

milliseconds since(steady::time_point t)
{
    return std::chrono::duration_cast<milliseconds>(steady::now() - t);
}

TEST(Pause, LastsItsLengthWithoutAStop)
{
    for (int ms : {1, 120, 300}) {
        const auto start = steady::now();
        EXPECT_FALSE(pause_unless_stopping(milliseconds(ms))) << ms;
        EXPECT_GE(since(start).count(), ms);
        EXPECT_LT(since(start).count(), ms + 100) << ms;
    }
}

// The status writer's wait: over once its descriptor is readable, its length otherwise.
TEST(Pause, UntilReadableEndsWhenTheDescriptorIsWritten)
{
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    const auto quiet = steady::now();
    EXPECT_FALSE(pause_until_readable(fd, milliseconds(200)));
    EXPECT_GE(since(quiet).count(), 200);
    const auto start = steady::now();
    std::thread writer([fd] {
        std::this_thread::sleep_for(milliseconds(100));
        const uint64_t one = 1;
        EXPECT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    });
    EXPECT_FALSE(pause_until_readable(fd, milliseconds(10000)));
    writer.join();
    EXPECT_GE(since(start).count(), 100);
    EXPECT_LT(since(start).count(), 2000);
    close(fd);
}

TEST(Pause, EndsWhenTheStopComesAndStaysEndedAfterIt)
{
    const auto start = steady::now();
    std::thread stopper([] {
        std::this_thread::sleep_for(milliseconds(100));
        request_stop();
    });
    EXPECT_TRUE(pause_unless_stopping(milliseconds(10000)));
    stopper.join();
    EXPECT_GE(since(start).count(), 100);
    EXPECT_LT(since(start).count(), 2000);
    // Later pauses do not sleep at all.
    const auto again = steady::now();
    EXPECT_TRUE(pause_unless_stopping(milliseconds(5000)));
    EXPECT_TRUE(pause_until_readable(gw_stop::wake_fd(), milliseconds(5000)));
    EXPECT_LT(since(again).count(), 100);
    // With the flag cleared (as no gateway does) a pause still runs its length, in slices.
    gw_stop::requested = false;
    const auto cleared = steady::now();
    EXPECT_FALSE(pause_unless_stopping(milliseconds(200)));
    EXPECT_GE(since(cleared).count(), 200);
}

}  // namespace
