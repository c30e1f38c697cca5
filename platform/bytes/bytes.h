// Byte-order reads shared by the PLC protocols' codecs and the pollers over them. Header
// only: a few inline functions, no library.
#pragma once

#include <cstdint>

// The 16-bit number stored big-endian (high byte first) at p[0], p[1].
inline uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
