#include <algorithm>
#include <bit>
#include <cstdlib>

#include "gateway/modbus/formats.h"
#include "gateway/modbus/modbus.h"
#include "platform/text_number/text_number.h"

namespace {

constexpr int WRITE_SINGLE_COIL = 5;
constexpr int WRITE_SINGLE_REGISTER = 6;
constexpr int WRITE_MULTIPLE_COILS = 15;
constexpr int WRITE_MULTIPLE_REGISTERS = 16;
// Transaction id 1, protocol id 0, then the count of bytes that follow: 6 for unit, function, two
// address bytes and two value bytes. MBAP_LONG says 0x0B, since a long write has 11: those first
// four, two for the quantity, one byte count and four data bytes.
constexpr std::array<uint8_t, 6> MBAP_SINGLE = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06};
constexpr std::array<uint8_t, 6> MBAP_LONG = {0x00, 0x01, 0x00, 0x00, 0x00, 0x0B};

bool is_low_first(std::optional<std::string_view> format)
{
    return format && (*format == "16bit_int_low_first" || *format == "16bit_uint_low_first");
}

bool coil_is_on(const char* text)
{
    if (text_is_true_word(text))
        return true;
    if (text_is_false_word(text))
        return false;
    // A number counts by its low 16 bits, so 65536 switches the coil off while 65537 and -1 switch
    // it on.
    return (static_cast<uint32_t>(text_to_int32(text)) & 0xFFFF) != 0;
}

// Unit, function and address: the start of every write PDU.
void put_pdu_head(std::span<uint8_t> at, const modbus_write_target& tag)
{
    at[0] = static_cast<uint8_t>(tag.unit & 0xFF);
    at[1] = static_cast<uint8_t>(tag.function & 0xFF);
    // High byte first, as Modbus wants it: address 300 (0x012C) goes out as 01 2C.
    at[2] = static_cast<uint8_t>((static_cast<uint32_t>(tag.address) >> 8) & 0xFF);
    at[3] = static_cast<uint8_t>(static_cast<uint32_t>(tag.address) & 0xFF);
}

// The two value bytes of a single write.
void put_single_value(std::span<uint8_t> value, const modbus_write_target& tag, const char* text)
{
    if (tag.function == WRITE_SINGLE_COIL) {
        value[0] = coil_is_on(text) ? 0xFF : 0x00;
    } else if (tag.function == WRITE_SINGLE_REGISTER) {
        const auto x = static_cast<uint32_t>(text_to_int32(text));
        const auto hi = static_cast<uint8_t>((x >> 8) & 0xFF);
        const auto lo = static_cast<uint8_t>(x & 0xFF);
        if (is_low_first(tag.data_format)) {
            value[0] = lo;
            value[1] = hi;
        } else {
            value[0] = hi;
            value[1] = lo;
        }
    }
}

void build_single(std::span<uint8_t> out, bool tcp, const modbus_write_target& to, const char* text)
{
    std::fill(out.begin(), out.end(), 0);
    std::span<uint8_t> pdu = out;
    if (tcp) {
        std::copy(MBAP_SINGLE.begin(), MBAP_SINGLE.end(), out.begin());
        pdu = out.subspan(6);
    }
    put_pdu_head(pdu, to);
    put_single_value(pdu.subspan(4, 2), to, text);
    if (!tcp)
        append_modbus_crc(out, 6);
}

// The value bits x of a long write by format: the float's bits, the unsigned reading for
// the unsigned 32-bit formats (so values above 2147483647 are not cut to it), else signed.
uint32_t long_write_bits(const modbus_format& f, const char* text)
{
    // The text is parsed as a double, then narrowed; 1.5 becomes 0x3FC00000. Text that is no
    // number makes strtod return 0, so the bits are zero.
    if (modbus_is_float(f))
        return std::bit_cast<uint32_t>(static_cast<float>(std::strtod(text, nullptr)));
    if (modbus_is_unsigned32(f))
        return text_to_uint32(text);
    return static_cast<uint32_t>(text_to_int32(text));
}

// An unknown format leaves the value zero.
void put_long_data(std::span<uint8_t> data, const modbus_write_target& tag, const char* text)
{
    const modbus_format* f = find_modbus_format(tag.data_format);
    if (!f)
        return;
    const uint32_t x = long_write_bits(*f, text);
    const auto v = modbus_long_write_data(*f, x);
    std::copy(v.begin(), v.end(), data.begin());
}

void build_long(std::span<uint8_t> out, bool tcp, const modbus_write_target& to, const char* text)
{
    std::fill(out.begin(), out.end(), 0);
    std::span<uint8_t> pdu = out;
    if (tcp) {
        std::copy(MBAP_LONG.begin(), MBAP_LONG.end(), out.begin());
        pdu = out.subspan(6);
    }
    put_pdu_head(pdu, to);
    pdu[6] = 4;  // byte count
    if (to.function == WRITE_MULTIPLE_REGISTERS)
        pdu[5] = 2;
    else if (to.function == WRITE_MULTIPLE_COILS)
        pdu[5] = 32;
    put_long_data(pdu.subspan(7, 4), to, text);
    if (!tcp)
        append_modbus_crc(out, 11);
}

}  // namespace

void build_modbus_rtu_single_write(std::span<uint8_t, MODBUS_RTU_SINGLE_WRITE_SIZE> out,
                                   const modbus_write_target& to, const char* value_text)
{
    build_single(out, false, to, value_text);
}

void build_modbus_rtu_long_write(std::span<uint8_t, MODBUS_RTU_LONG_WRITE_SIZE> out,
                                 const modbus_write_target& to, const char* value_text)
{
    build_long(out, false, to, value_text);
}

void build_modbus_tcp_single_write(std::span<uint8_t, MODBUS_TCP_SINGLE_WRITE_SIZE> out,
                                   const modbus_write_target& to, const char* value_text)
{
    build_single(out, true, to, value_text);
}

void build_modbus_tcp_long_write(std::span<uint8_t, MODBUS_TCP_LONG_WRITE_SIZE> out,
                                 const modbus_write_target& to, const char* value_text)
{
    build_long(out, true, to, value_text);
}

number_kind modbus_write_kind(int function, std::optional<std::string_view> data_format)
{
    if (function == WRITE_SINGLE_COIL)
        return number_kind::bit;
    const modbus_format* f = find_modbus_format(data_format);
    const bool single = function == WRITE_SINGLE_REGISTER;
    if (!single && function != WRITE_MULTIPLE_COILS && function != WRITE_MULTIPLE_REGISTERS)
        return number_kind::none;
    if (!f)
        return single ? number_kind::word16 : number_kind::none;
    switch (f->kind) {
        case modbus_value_kind::int8:
            return number_kind::int8;
        case modbus_value_kind::uint8:
            return number_kind::uint8;
        case modbus_value_kind::int16:
            return number_kind::int16;
        case modbus_value_kind::uint16:
            return number_kind::uint16;
        case modbus_value_kind::int32:
            return single ? number_kind::int16 : number_kind::int32;
        case modbus_value_kind::uint32:
            return single ? number_kind::uint16 : number_kind::uint32;
        case modbus_value_kind::float32:
            return single ? number_kind::none : number_kind::float32;
        // Written with function 16 over their own registers only.
        case modbus_value_kind::int64:
            return function == WRITE_MULTIPLE_REGISTERS ? number_kind::int64 : number_kind::none;
        case modbus_value_kind::uint64:
            return function == WRITE_MULTIPLE_REGISTERS ? number_kind::uint64 : number_kind::none;
        case modbus_value_kind::float64:
            return function == WRITE_MULTIPLE_REGISTERS ? number_kind::float64 : number_kind::none;
        case modbus_value_kind::text:
            return function == WRITE_MULTIPLE_REGISTERS ? number_kind::text : number_kind::none;
    }
    return number_kind::none;
}
