// Takes the place of the syslog writer in a codec test binary, so that a test sees exactly
// the messages that pass their threshold at the running verbosity.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/log/log.h"

inline std::vector<std::string>& captured_log()
{
    static std::vector<std::string> messages;
    return messages;
}

void ferrox_log_write(int, const char* fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    captured_log().emplace_back(text);
}
