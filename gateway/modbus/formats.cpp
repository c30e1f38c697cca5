/*
 * Maps a format name to a table row and moves value bits to and from wire bytes by that row's byte
 * order. A caller looks the row up first, then passes it to modbus_assemble for a reply or to
 * modbus_long_write_data for a request. Both walk the value from its most significant byte, so one
 * order array serves both directions.
 */
#include "gateway/modbus/formats.h"

namespace {

using k = modbus_value_kind;

constexpr std::array<modbus_format, 18> FORMATS = {{
    {"8bit_int", k::int8, 1, {0, 0, 0, 0}, "8bit_int"},
    {"8bit_uint", k::uint8, 1, {0, 0, 0, 0}, "8bit_int"},
    {"16bit_int_hi_first", k::int16, 2, {0, 1, 0, 0}, "16bit_int_hi_first"},
    {"16bit_int_low_first", k::int16, 2, {1, 0, 0, 0}, "16bit_int_low_first"},
    {"16bit_uint_hi_first", k::uint16, 2, {0, 1, 0, 0}, "16bit_int_hi_first"},
    {"16bit_uint_low_first", k::uint16, 2, {1, 0, 0, 0}, "16bit_int_low_first"},
    {"32bit_int1234", k::int32, 4, {0, 1, 2, 3}, "32bit_int1234"},
    {"32bit_int4321", k::int32, 4, {3, 2, 1, 0}, "32bit_int4321"},
    {"32bit_int2143", k::int32, 4, {1, 0, 3, 2}, "32bit_int2143"},
    {"32bit_int3412", k::int32, 4, {2, 3, 0, 1}, "32bit_int3412"},
    {"32bit_uint1234", k::uint32, 4, {0, 1, 2, 3}, "32bit_int1234"},
    {"32bit_uint4321", k::uint32, 4, {3, 2, 1, 0}, "32bit_int4321"},
    {"32bit_uint2143", k::uint32, 4, {1, 0, 3, 2}, "32bit_int2143"},
    {"32bit_uint3412", k::uint32, 4, {2, 3, 0, 1}, "32bit_int3412"},
    {"32bit_float1234", k::float32, 4, {0, 1, 2, 3}, "32bit_float1234"},
    {"32bit_float4321", k::float32, 4, {3, 2, 1, 0}, "32bit_float4321"},
    {"32bit_float2143", k::float32, 4, {1, 0, 3, 2}, "32bit_float2143"},
    {"32bit_float3412", k::float32, 4, {2, 3, 0, 1}, "32bit_float3412"},
}};

// An 8-bit value is written as one register, high byte first.
constexpr modbus_format EIGHT_BIT_WRITE = {"", k::int16, 2, {0, 1, 0, 0}, ""};

}  // namespace

const modbus_format* find_modbus_format(std::optional<std::string_view> name)
{
    if (!name)
        return nullptr;
    // The names in the table are distinct, so the first match is the sole one; a trailing space or
    // another case finds nothing.
    for (const auto& f : FORMATS)
        if (f.name == *name)
            return &f;
    return nullptr;
}

uint32_t modbus_assemble(const modbus_format& f, const std::array<uint8_t, 4>& data)
{
    uint32_t x = 0;
    // Order 1, 0, 3, 2 turns the bytes 34 12 78 56 into 0x12345678.
    for (unsigned i = 0; i < f.width; ++i)
        x = x << 8 | data[f.order[i]];
    return x;
}

std::array<uint8_t, 4> modbus_long_write_data(const modbus_format& f, uint32_t x)
{
    const modbus_format& layout = f.width == 1 ? EIGHT_BIT_WRITE : f;
    std::array<uint8_t, 4> v{};
    for (unsigned i = 0; i < layout.width; ++i) {
        // With width 2 and order 1, 0, the value 0x03E8 puts 03 in v[1] and E8 in v[0]; v[2] and
        // v[3] stay 0.
        const unsigned shift = 8 * (layout.width - 1 - i);
        v[layout.order[i]] = static_cast<uint8_t>((x >> shift) & 0xFF);
    }
    return v;
}
