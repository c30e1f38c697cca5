// The data formats of Modbus tags: how the data bytes B0-B3 of a reply make a value, and
// where the bytes of a written value go. One table row per format name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

enum class modbus_value_kind { int8, uint8, int16, uint16, int32, uint32, float32 };

struct modbus_format {
    std::string_view name;
    modbus_value_kind kind;
    uint8_t width;                 // data bytes making the value: 1, 2 or 4
    std::array<uint8_t, 4> order;  // order[k]: index into B0-B3 of the k-th most significant byte
    std::string_view write_name;   // shown in the "Forming" message of a long write
};

// The row of a format name (compared in full), or nothing.
const modbus_format* find_modbus_format(std::optional<std::string_view> name);

// The value's bits assembled from the data bytes by the row's byte order.
uint32_t modbus_assemble(const modbus_format& f, const std::array<uint8_t, 4>& data);

// The four long-write data bytes V0-V3 for value bits `x`: the exact inverse of
// modbus_assemble for 16- and 32-bit formats; 8-bit values go out as a high-first register.
std::array<uint8_t, 4> modbus_long_write_data(const modbus_format& f, uint32_t x);

inline bool modbus_is_float(const modbus_format& f)
{
    return f.kind == modbus_value_kind::float32;
}
inline bool modbus_is_unsigned32(const modbus_format& f)
{
    return f.kind == modbus_value_kind::uint32;
}
