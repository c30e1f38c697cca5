#include "platform/log/log.h"

#include <climits>
#include <cstdarg>
#include <cstdio>

namespace {
// Set by log_open before any thread logs, only read afterwards.
unsigned open_channels = LOG_CHANNEL_SYSLOG;
const char* open_ident = "";
}  // namespace

void log_open(unsigned channels, const char* ident, int options, int facility)
{
    open_channels = channels;
    open_ident = ident ? ident : "";
    if (channels & LOG_CHANNEL_SYSLOG)
        openlog(ident, options, facility);
}

void log_close()
{
    if (open_channels & LOG_CHANNEL_SYSLOG)
        closelog();
}

const char* log_ident()
{
    return open_ident;
}

std::optional<int> parse_verbosity(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > INT_MAX)
            return std::nullopt;
    }
    return static_cast<int>(v);
}

namespace {

// A va_list is used up by one pass: every channel formats from its own copy.
// The format attributes say the format is the caller's, checked there (clang asks for them
// before it lets a format that is not a literal through).
[[gnu::format(printf, 2, 0)]] void write_syslog(int priority, const char* fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    vsyslog(priority, fmt, copy);
    va_end(copy);
}

[[gnu::format(printf, 2, 0)]] void write_stream(std::FILE* stream, const char* fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    std::vfprintf(stream, fmt, copy);
    va_end(copy);
    std::fflush(stream);  // a supervisor sees each message as it happens
}

}  // namespace

void log_write(int priority, const char* fmt, ...)
{
    const unsigned channels = open_channels;
    va_list ap;
    va_start(ap, fmt);
    if (channels & LOG_CHANNEL_SYSLOG)
        write_syslog(priority, fmt, ap);
    if (channels & LOG_CHANNEL_STDOUT)
        write_stream(stdout, fmt, ap);
    if (channels & LOG_CHANNEL_STDERR)
        write_stream(stderr, fmt, ap);
    va_end(ap);
}
