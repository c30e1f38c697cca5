// The wall-clock time stamp of the payloads: shown, never measured with (the schedule
// counts the monotonic clock's seconds, gateway/records/clocks.h). Keeps no state; any
// thread may call it.
#pragma once

#include <sys/time.h>

#include <cstdint>

// Wall-clock milliseconds since 1970 (truncated, not rounded).
int64_t current_time_ms();
// The conversion it makes: seconds * 1000 + microseconds / 1000, in 64 bits.
int64_t timeval_to_ms(const struct timeval& tv);
