// The diagnostic log of ferrox_master: syslog, LOG_INFO, default identity. Every
// message carries a threshold and is written only when the verbosity is greater; the
// check happens before any formatting, so a silenced message costs one comparison.
#pragma once

inline constexpr int verbosity = 1;  // nothing in the system changes it

void ferrox_log_write(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#define FLOG(threshold, ...)               \
    do {                                   \
        if (verbosity > (threshold))       \
            ferrox_log_write(__VA_ARGS__); \
    } while (0)
