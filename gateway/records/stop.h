// The gateway's stop request: set once when SIGTERM or SIGINT comes, read by every loop
// that would otherwise wait for ever. Header only, so that any module can wait on it
// without linking another library.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace gw_stop {
inline std::atomic<bool> requested{false};
// Without the stop descriptor (none could be made), pauses look at the flag this often.
inline constexpr std::chrono::milliseconds slice{50};

// Readable from the stop request on: a pause sleeps in one poll on it for its whole length
// (a poller idles a second per cycle; waking every slice for the flag cost it more CPU than
// its PLC's reads). A descriptor, not a condition variable: threads still pausing when the
// process ends must not hold up any static destructor. Never closed.
inline int wake_fd()
{
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}
}  // namespace gw_stop

inline bool stop_requested()
{
    return gw_stop::requested.load();
}

inline void request_stop()
{
    gw_stop::requested = true;
    const uint64_t one = 1;
    if (gw_stop::wake_fd() >= 0)
        (void)!write(gw_stop::wake_fd(), &one, sizeof one);
}

// Sleeps for `length` or until the stop request, whichever comes first; true when stopping.
inline bool pause_unless_stopping(std::chrono::milliseconds length)
{
    using namespace std::chrono;
    const auto end = steady_clock::now() + length;
    // Once the descriptor was readable without a stop (only a test clears the flag), it
    // would wake every poll at once: the pause goes on in slices.
    bool use_fd = gw_stop::wake_fd() >= 0;
    while (!stop_requested()) {
        auto left = duration_cast<nanoseconds>(end - steady_clock::now());
        if (left <= nanoseconds::zero())
            return false;
        if (use_fd) {
            // Rounded up: poll counts whole milliseconds and must not wake just short of the end.
            pollfd p{gw_stop::wake_fd(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(duration_cast<milliseconds>(left).count() + 1)) > 0)
                use_fd = false;
            continue;
        }
        auto step = std::min<nanoseconds>(left, gw_stop::slice);
        timespec ts{static_cast<time_t>(step.count() / 1000000000),
                    static_cast<long>(step.count() % 1000000000)};
        nanosleep(&ts, nullptr);
    }
    return true;
}

// Sleeps like pause_unless_stopping, and ends early too once `fd` is readable (it is not
// read: the caller drains it). True when stopping.
inline bool pause_until_readable(int fd, std::chrono::milliseconds length)
{
    using namespace std::chrono;
    const auto end = steady_clock::now() + length;
    while (!stop_requested()) {
        auto left = duration_cast<milliseconds>(end - steady_clock::now());
        if (left <= milliseconds::zero())
            return false;
        pollfd p[2] = {{fd, POLLIN, 0}, {gw_stop::wake_fd(), POLLIN, 0}};
        const bool with_stop_fd = p[1].fd >= 0;
        // Without the stop descriptor, the flag is looked at every slice.
        const auto step = with_stop_fd ? left : std::min<milliseconds>(left, gw_stop::slice);
        if (poll(p, with_stop_fd ? 2 : 1, static_cast<int>(step.count() + 1)) <= 0)
            continue;
        if (p[0].revents & POLLIN)
            return stop_requested();
        // Readable without a stop: only a test clears the flag; the rest is a plain pause.
        if ((p[1].revents & POLLIN) && !stop_requested())
            return pause_unless_stopping(duration_cast<milliseconds>(end - steady_clock::now()));
    }
    return true;
}

// Ends the process with `status` at once. Other threads may be running (a poller inside an
// exchange, the MQTT thread inside the library): std::exit would run the static
// destructors under their feet.
[[noreturn]] inline void end_process_now(int status)
{
    std::fflush(nullptr);
    _exit(status);
}
