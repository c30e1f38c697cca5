// The gateway's two clocks, each for its own job. Every schedule, time-out, backoff, pacing
// and age runs on the monotonic clock: the wall clock is stepped at every boot (clockfeed
// sets it from the modem, ntpd later), and a schedule on it stalls for as long as a step
// back and hurries after a step forward. The wall clock is only for what is shown: the
// payloads' ts, the since stamps, the status file's times.
#pragma once

#include <time.h>

#include <cstdint>

// Milliseconds of CLOCK_MONOTONIC (the same clock as std::chrono::steady_clock): counts
// from the boot, the same in every process, never stepped.
inline int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline int64_t monotonic_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

// Seconds since 1970 on the wall clock, to be shown.
inline int64_t wall_s()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

// One moment on both clocks, in seconds: `wall` to show, `mono` to measure ages from.
struct moment {
    int64_t wall = 0;
    int64_t mono = 0;
};

inline moment moment_now()
{
    return moment{wall_s(), monotonic_s()};
}
