// Number options and line settings are texts converted the way atoi does: leading blanks
// and a sign allowed, conversion stops at the first non-digit, 0 when no digit comes first.
#pragma once

#include <climits>
#include <cstdlib>

inline int decimal_int(const char* text)
{
    if (!text)
        return 0;
    // strtol instead of atoi: the same reading, but defined on overflow (clamped).
    long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}
