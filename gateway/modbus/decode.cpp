#include <array>
#include <bit>
#include <charconv>
#include <concepts>
#include <cstdio>
#include <string_view>

#include "gateway/modbus/formats.h"
#include "gateway/modbus/modbus.h"

namespace {

constexpr std::size_t RTU_DATA_OFFSET = 3;  // unit, function, byte count
constexpr std::size_t TCP_DATA_OFFSET = 9;  // MBAP header, function, byte count

// The bytes of one reply: what lies at or behind `length` reads as 0, never as a stale
// byte of an earlier reply or as memory outside the buffer.
struct reply_bytes {
    std::span<const uint8_t> bytes;
    uint8_t at(std::size_t i) const { return i < bytes.size() ? bytes[i] : 0; }
};

reply_bytes limit(std::span<const uint8_t> reply, long length)
{
    const std::size_t n = length <= 0 ? 0 : static_cast<std::size_t>(length);
    return {reply.first(n < reply.size() ? n : reply.size())};
}

std::array<uint8_t, 4> data_bytes(const reply_bytes& r, std::size_t offset)
{
    return {r.at(offset), r.at(offset + 1), r.at(offset + 2), r.at(offset + 3)};
}

void write_float(std::span<char, MODBUS_VALUE_TEXT_SIZE> text, float value)
{
    std::snprintf(text.data(), text.size(), "%e", static_cast<double>(value));
}

void write_word(std::span<char, MODBUS_VALUE_TEXT_SIZE> text, std::string_view word)
{
    text[word.copy(text.data(), text.size() - 1)] = '\0';
}

// An integer in decimal, as "%d" or "%u" prints it, without printf's machinery: this runs
// once per tag read.
void write_integer(std::span<char, MODBUS_VALUE_TEXT_SIZE> text, std::integral auto value)
{
    // 11 characters at most for 32 bits, so the conversion always fits.
    char* end = std::to_chars(text.data(), text.data() + text.size() - 1, value).ptr;
    *end = '\0';
}

// Formats the value of the data bytes by the format's row; returns the assembled 32-bit
// value (0 for narrower formats), or nothing decoded for an unknown format.
modbus_decoded format_value(const modbus_format* f, const std::array<uint8_t, 4>& d,
                            std::span<char, MODBUS_VALUE_TEXT_SIZE> text)
{
    if (!f || !modbus_is_narrow(*f))
        return {};  // the wide formats and the texts have a decoder of their own
    const uint32_t x = modbus_assemble(*f, d);
    switch (f->kind) {
        case modbus_value_kind::int8:
            write_integer(text, int{static_cast<int8_t>(x)});
            break;
        case modbus_value_kind::uint8:
            write_integer(text, x);
            break;
        case modbus_value_kind::int16:
            write_integer(text, int{static_cast<int16_t>(x)});
            break;
        case modbus_value_kind::uint16:
            write_integer(text, x);
            break;
        case modbus_value_kind::int32:
            write_integer(text, static_cast<int32_t>(x));
            break;
        case modbus_value_kind::uint32:
            write_integer(text, x);
            break;
        case modbus_value_kind::float32:
            write_float(text, std::bit_cast<float>(x));
            break;
        default:
            break;
    }
    return {true, f->width == 4 ? x : 0};
}

}  // namespace

modbus_decoded parse_modbus_rtu_value(std::span<const uint8_t> reply, long length,
                                      int read_function,
                                      std::optional<std::string_view> data_format,
                                      std::span<char, MODBUS_VALUE_TEXT_SIZE> text)
{
    const reply_bytes r = limit(reply, length);
    if (read_function == 1 || read_function == 2) {
        write_word(text, r.at(RTU_DATA_OFFSET) != 0 ? "true" : "false");
        return {true, 0};
    }
    return format_value(find_modbus_format(data_format), data_bytes(r, RTU_DATA_OFFSET), text);
}

modbus_decoded parse_modbus_tcp_value(std::span<const uint8_t> reply, long length,
                                      int read_function,
                                      std::optional<std::string_view> data_format,
                                      std::span<char, MODBUS_VALUE_TEXT_SIZE> text)
{
    const reply_bytes r = limit(reply, length);
    if (read_function == 1 || read_function == 2) {
        bool on = false;
        for (std::size_t i = TCP_DATA_OFFSET; i < TCP_DATA_OFFSET + 4; ++i)
            on = on || static_cast<int8_t>(r.at(i)) > 0;
        write_word(text, on ? "true" : "false");
        return {true, 0};
    }
    return format_value(find_modbus_format(data_format), data_bytes(r, TCP_DATA_OFFSET), text);
}
