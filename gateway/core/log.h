// The diagnostic log of ferrox_master: syslog, LOG_INFO, default identity. Every
// message carries a threshold and is written only when the verbosity is greater; the
// check happens before any formatting, so a silenced message costs one comparison.
#pragma once

#include <cstdint>
#include <span>

inline constexpr int verbosity = 1;  // nothing in the system changes it

void ferrox_log_write(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#define FLOG(threshold, ...)               \
    do {                                   \
        if (verbosity > (threshold))       \
            ferrox_log_write(__VA_ARGS__); \
    } while (0)

// Logs every byte as " %d", then "\n\n" (the request and reply dumps).
inline void flog_bytes(int threshold, std::span<const uint8_t> bytes)
{
    if (verbosity <= threshold)
        return;
    for (uint8_t b : bytes)
        ferrox_log_write(" %d", b);
    ferrox_log_write("\n\n");
}
