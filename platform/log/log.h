// The one log of the three programs, in the shape of libubox's ulog: a program opens it with
// its channels (syslog, standard output, standard error), its identity and its facility;
// each message carries a syslog priority and a verbosity threshold and is written only when
// the verbosity is greater. The check happens before any formatting, so a silenced message
// costs one comparison. Unopened, the log goes to syslog under the default identity.
//
// The verbosity is 1 unless a program sets it: ferrox_master from its configuration
// (orb_assets.general_settings.verbosity) or its command line (-v N), portwatch from its
// debug switch, once, while the process starts.
//
// ferrox_master's messages take their priority from their kind: FLOG_FATAL (the reason of
// an exit) at LOG_ERR, FLOG_WARN (a PLC, the cloud link or a store failing) at LOG_WARNING,
// FLOG at LOG_INFO; every message of threshold 2 and above is a developer's diagnostic, at
// LOG_DEBUG.
#pragma once

#include <syslog.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

inline constexpr int DEFAULT_VERBOSITY = 1;

// Where the messages go; any combination.
enum log_channel : unsigned {
    LOG_CHANNEL_SYSLOG = 1u << 0,
    LOG_CHANNEL_STDOUT = 1u << 1,  // flushed after each message
    LOG_CHANNEL_STDERR = 1u << 2,
};

// `ident` names the program on the syslog channel and in LOG_AT_SOURCE's prefix (nullptr:
// syslog's default identity); `options` and `facility` are openlog's. Called once, before
// any thread logs.
void log_open(unsigned channels, const char* ident, int options, int facility);
// Closes the syslog channel; the log stays open on the other channels.
void log_close();
// The identity given to log_open, "" before.
const char* log_ident();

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

// Writes one message to every open channel, whatever the verbosity: the macros below check
// it first.
void log_write(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The one check: written when the verbosity is greater than `threshold`; the arguments are
// evaluated only then.
#define LOG_AT(priority, threshold, ...)        \
    do {                                        \
        if (log_verbosity() > (threshold))      \
            log_write((priority), __VA_ARGS__); \
    } while (0)

// The same, the text behind "<ident>[<file>:<line>]: ", the place that wrote it.
#define LOG_AT_SOURCE(priority, threshold, fmt, ...)                               \
    LOG_AT((priority), (threshold), "%s[%s:%d]: " fmt, log_ident(), __FILE_NAME__, \
           __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// ulog's priority macros: threshold 0, so written unless the verbosity is 0.
#define ULOG_CRIT(...) LOG_AT(LOG_CRIT, 0, __VA_ARGS__)
#define ULOG_ERR(...) LOG_AT(LOG_ERR, 0, __VA_ARGS__)
#define ULOG_INFO(...) LOG_AT(LOG_INFO, 0, __VA_ARGS__)

// ---- ferrox_master's messages: priority by kind and threshold ----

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

#define FLOG_AT(kind, threshold, ...) \
    LOG_AT(log_priority((kind), (threshold)), (threshold), __VA_ARGS__)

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
        log_write(priority, " %d", b);
    log_write(priority, "\n\n");
}
