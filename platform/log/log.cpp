#include "platform/log/log.h"

#include <climits>
#include <cstdarg>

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

void ferrox_log_write(int priority, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
}
