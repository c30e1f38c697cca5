// clockfeed's messages: standard output, "clockfeed[<file>:<line>]: " before each text,
// flushed at once so a supervisor sees them as they happen. A message is written only
// when the verbosity is greater than its threshold; nothing is formatted otherwise.
#pragma once

#include <cstdio>

inline constexpr int clockfeed_verbosity = 1;  // nothing changes it

#define CLOCKFEED_LOG(threshold, fmt, ...)                       \
    do {                                                         \
        if (clockfeed_verbosity > (threshold)) {                 \
            std::printf("clockfeed[%s:%d]: " fmt, __FILE_NAME__, \
                        __LINE__ __VA_OPT__(, ) __VA_ARGS__);    \
            std::fflush(stdout);                                 \
        }                                                        \
    } while (0)
