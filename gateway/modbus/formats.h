// The data formats of Modbus tags: how the data bytes B0-B7 of a reply make a value, and
// where the bytes of a written value go. One table row per format name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

enum class modbus_value_kind {
    int8,
    uint8,
    int16,
    uint16,
    int32,
    uint32,
    float32,
    int64,
    uint64,
    float64,
    text,  // characters, two a register, over the tag's `length` registers
};

struct modbus_format {
    std::string_view name;
    modbus_value_kind kind;
    uint8_t width;  // data bytes making the value: 1, 2, 4 or 8; 0 for a text (by its length)
    std::array<uint8_t, 8> order;  // order[k]: index into B0-B7 of the k-th most significant byte
    std::string_view write_name;   // shown in the "Forming" message of a long write
    bool low_first = false;        // a text: the low byte of each register is its first character
};

// Registers the 64-bit formats take.
inline constexpr int MODBUS_WIDE_REGISTERS = 4;

// Every row, in the table's order (for naming the allowed ones).
std::span<const modbus_format> modbus_formats();

// The row of a format name (compared in full), or nothing.
const modbus_format* find_modbus_format(std::optional<std::string_view> name);

// The value's bits assembled from the data bytes by the row's byte order (formats of up to
// 4 bytes).
uint32_t modbus_assemble(const modbus_format& f, const std::array<uint8_t, 4>& data);

// The four long-write data bytes V0-V3 for value bits `x`: the exact inverse of
// modbus_assemble for 16- and 32-bit formats; 8-bit values go out as a high-first register.
// All zero for the formats wider than 4 bytes and for texts (they have writes of their own).
std::array<uint8_t, 4> modbus_long_write_data(const modbus_format& f, uint32_t x);

// The 64 bits of a 64-bit format from its eight data bytes, and the inverse.
uint64_t modbus_assemble64(const modbus_format& f, const std::array<uint8_t, 8>& data);
std::array<uint8_t, 8> modbus_split64(const modbus_format& f, uint64_t x);

// True for the formats the plain decoder and the two-register writes know (8 to 32 bits).
inline bool modbus_is_narrow(const modbus_format& f)
{
    return f.width >= 1 && f.width <= 4;
}
inline bool modbus_is_16bit(const modbus_format& f)
{
    return f.kind == modbus_value_kind::int16 || f.kind == modbus_value_kind::uint16;
}

inline bool modbus_is_float(const modbus_format& f)
{
    return f.kind == modbus_value_kind::float32;
}
inline bool modbus_is_unsigned32(const modbus_format& f)
{
    return f.kind == modbus_value_kind::uint32;
}
