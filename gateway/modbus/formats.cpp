#include "gateway/modbus/formats.h"

namespace {

using k = modbus_value_kind;

// A 64-bit row: the byte order names which byte (1 the most significant) each of B0-B7
// holds, as the 32-bit names do.
constexpr modbus_format wide(std::string_view name, modbus_value_kind kind, const char* bytes)
{
    modbus_format f{name, kind, 8, {}, name};
    for (uint8_t i = 0; i < 8; ++i)
        f.order[static_cast<std::size_t>(bytes[i] - '1')] = i;
    return f;
}

constexpr std::array<modbus_format, 32> FORMATS = {{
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
    wide("64bit_int12345678", k::int64, "12345678"),
    wide("64bit_int87654321", k::int64, "87654321"),
    wide("64bit_int21436587", k::int64, "21436587"),
    wide("64bit_int78563412", k::int64, "78563412"),
    wide("64bit_uint12345678", k::uint64, "12345678"),
    wide("64bit_uint87654321", k::uint64, "87654321"),
    wide("64bit_uint21436587", k::uint64, "21436587"),
    wide("64bit_uint78563412", k::uint64, "78563412"),
    wide("64bit_float12345678", k::float64, "12345678"),
    wide("64bit_float87654321", k::float64, "87654321"),
    wide("64bit_float21436587", k::float64, "21436587"),
    wide("64bit_float78563412", k::float64, "78563412"),
    {"string_hi_first", k::text, 0, {}, "string_hi_first", false},
    {"string_low_first", k::text, 0, {}, "string_low_first", true},
}};

// An 8-bit value is written as one register, high byte first.
constexpr modbus_format EIGHT_BIT_WRITE = {"", k::int16, 2, {0, 1, 0, 0}, ""};

}  // namespace

std::span<const modbus_format> modbus_formats()
{
    return FORMATS;
}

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
    if (!modbus_is_narrow(f))
        return {};
    const modbus_format& layout = f.width == 1 ? EIGHT_BIT_WRITE : f;
    std::array<uint8_t, 4> v{};
    for (unsigned i = 0; i < layout.width; ++i) {
        const unsigned shift = 8 * (layout.width - 1 - i);
        v[layout.order[i]] = static_cast<uint8_t>((x >> shift) & 0xFF);
    }
    return v;
}

uint64_t modbus_assemble64(const modbus_format& f, const std::array<uint8_t, 8>& data)
{
    uint64_t x = 0;
    for (unsigned i = 0; i < 8; ++i)
        x = x << 8 | data[f.order[i]];
    return x;
}

std::array<uint8_t, 8> modbus_split64(const modbus_format& f, uint64_t x)
{
    std::array<uint8_t, 8> v{};
    for (unsigned i = 0; i < 8; ++i)
        v[f.order[i]] = static_cast<uint8_t>((x >> (8 * (7 - i))) & 0xFF);
    return v;
}
