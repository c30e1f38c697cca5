#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <string_view>

#include "gateway/ferrox/ferrox.h"
#include "gateway/ferrox/frame.h"
#include "platform/text_number/text_number.h"

namespace {

constexpr std::size_t SHORT_BLOCK_SIZE = 10;
constexpr std::size_t LONG_BLOCK_SIZE = 12;

// A write block exists only for the type codes of its builder: any other code would put
// the value into some other operand.

// "true" in its three spellings, bare or in double quotes.
bool bit_text_is_on(const char* text)
{
    const std::string_view t(text);
    // The size check keeps a lone quote from counting as both opening and closing, which would
    // also make size() - 2 wrap around.
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
        for (std::string_view w : {"true", "TRUE", "True"})
            if (t.substr(1, t.size() - 2) == w)
                return true;
        // Quoted text is settled here and never reaches text_is_true_word, so "1" in quotes is
        // off.
        return false;
    }
    return text_is_true_word(text);
}

ferrox_write_refusal refuse(std::span<uint8_t> out)
{
    std::fill(out.begin(), out.end(), 0);
    return ferrox_write_refusal::unwritable_type;
}

// Bytes 0-7, common to both blocks.
template <std::size_t N>
std::array<uint8_t, N> block_head(const ferrox_write_target& tag)
{
    const auto a = static_cast<uint32_t>(tag.address);
    // Zeroed first: bytes 0, 1 and 3 are not set below, and the value bytes stay zero until the
    // caller fills them.
    std::array<uint8_t, N> b{};
    b[2] = 0x01;
    b[4] = static_cast<uint8_t>(tag.type_code & 0xFF);
    b[5] = 0x01;
    put_le16(std::span<uint8_t>(b).subspan(6), a);
    return b;
}

std::array<uint8_t, SHORT_BLOCK_SIZE> short_block(const ferrox_write_target& tag, const char* text)
{
    auto b = block_head<SHORT_BLOCK_SIZE>(tag);
    if (tag.type_code == FERROX_MB) {
        b[8] = bit_text_is_on(text) ? 1 : 0;
    } else {
        put_le16(std::span<uint8_t>(b).subspan(8), static_cast<uint32_t>(text_to_int32(text)));
    }
    return b;
}

std::array<uint8_t, LONG_BLOCK_SIZE> long_block(const ferrox_write_target& tag, const char* text)
{
    auto b = block_head<LONG_BLOCK_SIZE>(tag);
    uint32_t x = 0;
    if (tag.type_code == FERROX_ML) {
        x = static_cast<uint32_t>(text_to_int32(text));
    } else if (tag.type_code == FERROX_DW) {
        x = text_to_uint32(text);
    } else {
        const float f = std::strtof(text, nullptr);
        // Two 16-bit words, each low byte first, the word with sign and exponent first.
        const uint32_t bits = std::bit_cast<uint32_t>(f);
        x = (bits >> 16) | (bits << 16);
    }
    put_le16(std::span<uint8_t>(b).subspan(8), x & 0xFFFF);
    put_le16(std::span<uint8_t>(b).subspan(10), x >> 16);
    return b;
}

ferrox_write_refusal build_short(std::span<uint8_t> out, bool tcp, const ferrox_write_target& to,
                                 const char* text)
{
    if (!ferrox_has_short_write(to.type_code))
        return refuse(out);
    fill_ferrox_frame(out, tcp, FERROX_CMD_WRITE, short_block(to, text));
    return ferrox_write_refusal::none;
}

ferrox_write_refusal build_long(std::span<uint8_t> out, bool tcp, const ferrox_write_target& to,
                                const char* text)
{
    if (!ferrox_has_long_write(to.type_code))
        return refuse(out);
    fill_ferrox_frame(out, tcp, FERROX_CMD_WRITE, long_block(to, text));
    return ferrox_write_refusal::none;
}

}  // namespace

// A write block exists only for the type codes of its builder: any other code would put
// the value into some other operand.
bool ferrox_has_short_write(int code)
{
    return code == FERROX_MB || code == FERROX_MI;
}

// Shares no code with the short list, so each writable type has exactly one builder.
bool ferrox_has_long_write(int code)
{
    return code == FERROX_ML || code == FERROX_MF || code == FERROX_DW;
}

ferrox_write_refusal build_ferrox_tcp_short_write(
    std::span<uint8_t, FERROX_SHORT_WRITE_TCP_SIZE> out, const ferrox_write_target& to,
    const char* value_text)
{
    return build_short(out, true, to, value_text);
}

ferrox_write_refusal build_ferrox_tcp_long_write(std::span<uint8_t, FERROX_LONG_WRITE_TCP_SIZE> out,
                                                 const ferrox_write_target& to,
                                                 const char* value_text)
{
    return build_long(out, true, to, value_text);
}

ferrox_write_refusal build_ferrox_serial_short_write(
    std::span<uint8_t, FERROX_SHORT_WRITE_SERIAL_SIZE> out, const ferrox_write_target& to,
    const char* value_text)
{
    return build_short(out, false, to, value_text);
}

ferrox_write_refusal build_ferrox_serial_long_write(
    std::span<uint8_t, FERROX_LONG_WRITE_SERIAL_SIZE> out, const ferrox_write_target& to,
    const char* value_text)
{
    return build_long(out, false, to, value_text);
}

number_kind ferrox_write_kind(int code)
{
    switch (code) {
        case FERROX_MB:
            return number_kind::bit;
        case FERROX_MI:
            return number_kind::int16;
        case FERROX_ML:
            return number_kind::int32;
        case FERROX_MF:
            return number_kind::float32;
        case FERROX_DW:
            return number_kind::uint32;
        default:
            return number_kind::unchecked;  // the builders refuse it
    }
}
