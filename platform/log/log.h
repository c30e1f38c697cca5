// The diagnostic log of ferrox_master: syslog, default identity. Every message carries a
// threshold and is written only when the verbosity is greater; the check happens before any
// formatting, so a silenced message costs one comparison. The verbosity is 1 unless the
// configuration (orb_assets.general_settings.verbosity) or the command line (-v N) sets
// it, once, while the process starts.
//
// The priority follows the kind of message: FLOG_FATAL (the reason of an exit) at LOG_ERR,
// FLOG_WARN (a PLC, the cloud link or a store failing) at LOG_WARNING, FLOG at LOG_INFO;
// every message of threshold 2 and above is a developer's diagnostic, at LOG_DEBUG.
#pragma once

#include <syslog.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

inline constexpr int DEFAULT_VERBOSITY = 1;

namespace flog_detail {
// An atomic, read relaxed, rather than a plain int: the stop thread is running (and may log)
// before the configuration is read, and the tag writers and pollers read it for ever.
// Nothing is published through it, and a relaxed load is the same single load as a plain
// int's on every target, so the check stays one comparison.
inline std::atomic<int> verbosity{DEFAULT_VERBOSITY};
// Set by -v before any thread exists, read by the main thread only.
inline bool from_command_line = false;
}  // namespace flog_detail

inline int log_verbosity()
{
    return flog_detail::verbosity.load(std::memory_order_relaxed);
}

// The command line's verbosity: it holds over the configuration's.
inline void set_command_line_verbosity(int v)
{
    flog_detail::from_command_line = true;
    flog_detail::verbosity.store(v, std::memory_order_relaxed);
}

// The configuration's verbosity, unless the command line gave one.
inline void set_configured_verbosity(int v)
{
    if (!flog_detail::from_command_line)
        flog_detail::verbosity.store(v, std::memory_order_relaxed);
}

// A verbosity as written in the configuration or on the command line: decimal digits only,
// 0 or more, within int; nullopt for anything else (empty, a sign, blanks, "3x", "high").
std::optional<int> parse_verbosity(std::string_view text);

enum class log_kind { info, warning, fatal };

constexpr int log_priority(log_kind kind, int threshold)
{
    if (threshold >= 2)
        return LOG_DEBUG;
    switch (kind) {
        case log_kind::fatal:
            return LOG_ERR;
        case log_kind::warning:
            return LOG_WARNING;
        case log_kind::info:
            break;
    }
    return LOG_INFO;
}

void ferrox_log_write(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#define FLOG_AT(kind, threshold, ...)                                         \
    do {                                                                      \
        if (log_verbosity() > (threshold))                                    \
            ferrox_log_write(log_priority((kind), (threshold)), __VA_ARGS__); \
    } while (0)

#define FLOG(threshold, ...) FLOG_AT(log_kind::info, threshold, __VA_ARGS__)
#define FLOG_WARN(threshold, ...) FLOG_AT(log_kind::warning, threshold, __VA_ARGS__)
// Always threshold 0: the one message that says why the process ends.
#define FLOG_FATAL(...) FLOG_AT(log_kind::fatal, 0, __VA_ARGS__)

// Logs every byte as " %d", then "\n\n" (the request and reply dumps).
inline void flog_bytes(int threshold, std::span<const uint8_t> bytes)
{
    if (log_verbosity() <= threshold)
        return;
    const int priority = log_priority(log_kind::info, threshold);
    for (uint8_t b : bytes)
        ferrox_log_write(priority, " %d", b);
    ferrox_log_write(priority, "\n\n");
}
