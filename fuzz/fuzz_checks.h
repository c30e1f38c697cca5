// Checks the targets make of what the codecs decided, each worked out here from the bytes
// alone, without the codec's own helpers: a fault shared by the codec and its check would
// otherwise go unseen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// A failed property: libFuzzer reports the input as a crash.
inline void fuzz_require(bool holds)
{
    if (!holds)
        __builtin_trap();
}

// A ferrox checksum is the two's complement of the byte sum, low byte first: the bytes and
// their checksum read as a 16-bit number add up to 0 modulo 65536.
inline bool ferrox_sum_closes(std::span<const uint8_t> bytes, uint8_t low, uint8_t high)
{
    uint32_t total = low + (uint32_t{high} << 8);
    for (uint8_t b : bytes)
        total += b;
    return (total & 0xFFFFu) == 0;
}

// A ferrox frame of `length` bytes: header checksum over bytes 0-21 in bytes 22-23, the data
// checksum over bytes 24 to length-4 in the two bytes before the last one.
inline bool ferrox_frame_sums_close(std::span<const uint8_t> frame, std::size_t length)
{
    if (length < 28 || length > frame.size())
        return false;
    return ferrox_sum_closes(frame.first(22), frame[22], frame[23]) &&
           ferrox_sum_closes(frame.subspan(24, length - 27), frame[length - 3], frame[length - 2]);
}

// CRC-16/MODBUS bit by bit (polynomial 0xA001 reflected, start 0xFFFF), not by table.
inline uint16_t modbus_crc_bitwise(std::span<const uint8_t> bytes)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}
