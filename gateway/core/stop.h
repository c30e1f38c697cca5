// The gateway's stop request: set once when SIGTERM or SIGINT comes, read by every loop
// that would otherwise wait for ever. Header only, so that any module can wait on it
// without linking another library.
#pragma once

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

namespace gw_stop {
inline std::atomic<bool> requested{false};
// Pauses look at the flag this often. A plain sleep, not a condition variable: threads
// still pausing when the process ends must not hold up any static destructor.
inline constexpr std::chrono::milliseconds slice{50};
}  // namespace gw_stop

inline bool stop_requested()
{
    return gw_stop::requested.load();
}

inline void request_stop()
{
    gw_stop::requested = true;
}

// Sleeps for `length` or until the stop request, whichever comes first; true when stopping.
inline bool pause_unless_stopping(std::chrono::milliseconds length)
{
    using namespace std::chrono;
    const auto end = steady_clock::now() + length;
    while (!stop_requested()) {
        auto left = duration_cast<nanoseconds>(end - steady_clock::now());
        if (left <= nanoseconds::zero())
            return false;
        auto step = std::min<nanoseconds>(left, gw_stop::slice);
        timespec ts{static_cast<time_t>(step.count() / 1000000000),
                    static_cast<long>(step.count() % 1000000000)};
        nanosleep(&ts, nullptr);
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
