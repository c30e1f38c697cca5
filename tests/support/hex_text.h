// Bytes as upper-case hex pairs separated by spaces, so a failing frame comparison shows
// the frame the way a line analyser would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string hex(const uint8_t* p, std::size_t n)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i)
            s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

template <typename C>
std::string hex(const C& c)
{
    return hex(c.data(), c.size());
}
