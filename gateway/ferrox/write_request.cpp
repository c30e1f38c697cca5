#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <string_view>

#include "gateway/core/log.h"
#include "gateway/ferrox/ferrox.h"
#include "gateway/ferrox/frame.h"
#include "gateway/ferrox/text_number.h"

namespace {

constexpr std::size_t SHORT_BLOCK_SIZE = 10;
constexpr std::size_t LONG_BLOCK_SIZE = 12;
constexpr const char* UNWRITABLE_TYPE =
    "FERROX: tag %s has operand type code %d, which cannot be written; nothing sent\n";

// A write block exists only for the type codes of its builder: any other code would put
// the value into some other operand.
bool is_short_type(int code)
{
    return code == FERROX_MB || code == FERROX_MI;
}
bool is_long_type(int code)
{
    return code == FERROX_ML || code == FERROX_MF || code == FERROX_DW;
}

// "true" in its three spellings, bare or in double quotes.
bool bit_text_is_on(const char* text)
{
    const std::string_view t(text);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
        for (std::string_view w : {"true", "TRUE", "True"})
            if (t.substr(1, t.size() - 2) == w)
                return true;
        return false;
    }
    return text_is_true_word(text);
}

const tag_config* writable_tag(const plc_config& plc, int index, const char* value_text)
{
    if (index < 0 || index >= MAX_TAGS || !value_text)
        return nullptr;
    const tag_config* tag = plc.tags[static_cast<std::size_t>(index)].get();
    if (tag) {
        FLOG(4, "Adding datatype:%d, statestring:%s,\n", tag->data_type, value_text);
        FLOG(4, "Tag name:%s, \n", tag->name ? tag->name->c_str() : "");
    }
    return tag;
}

void refuse(std::span<uint8_t> out, const tag_config& tag)
{
    std::fill(out.begin(), out.end(), 0);
    FLOG(0, UNWRITABLE_TYPE, tag.name ? tag.name->c_str() : "(unnamed)", tag.data_type);
}

// Bytes 0-7, common to both blocks.
template <std::size_t N>
std::array<uint8_t, N> block_head(const tag_config& tag)
{
    const auto a = static_cast<uint32_t>(tag.address);
    std::array<uint8_t, N> b{};
    b[2] = 0x01;
    b[4] = static_cast<uint8_t>(tag.data_type & 0xFF);
    b[5] = 0x01;
    put_le16(std::span<uint8_t>(b).subspan(6), a);
    return b;
}

std::array<uint8_t, SHORT_BLOCK_SIZE> short_block(const tag_config& tag, const char* text)
{
    auto b = block_head<SHORT_BLOCK_SIZE>(tag);
    const int address = tag.address;
    if (tag.data_type == FERROX_MB) {
        const int on = bit_text_is_on(text) ? 1 : 0;
        FLOG(4, "writing datatype:1 , address:%d, value:%d\n", address, on);
        b[8] = static_cast<uint8_t>(on);
    } else {
        const int32_t v = text_to_int32(text);
        FLOG(4, "writing datatype:3 , address:%d, value:%d\n", address, v);
        put_le16(std::span<uint8_t>(b).subspan(8), static_cast<uint32_t>(v));
    }
    return b;
}

std::array<uint8_t, LONG_BLOCK_SIZE> long_block(const tag_config& tag, const char* text)
{
    auto b = block_head<LONG_BLOCK_SIZE>(tag);
    const int address = tag.address;
    uint32_t x = 0;
    if (tag.data_type == FERROX_ML) {
        const int32_t v = text_to_int32(text);
        FLOG(4, "writing datatype:5 , address:%d, value:%ld\n", address, static_cast<long>(v));
        x = static_cast<uint32_t>(v);
    } else if (tag.data_type == FERROX_DW) {
        x = text_to_uint32(text);
        FLOG(4, "writing datatype:16 , address:%d, value:%u\n", address, x);
    } else {
        const float f = std::strtof(text, nullptr);
        FLOG(4, "writing datatype:7 , address:%d, parsed_float:%.2f\n", address,
             static_cast<double>(f));
        // Two 16-bit words, each low byte first, the word with sign and exponent first.
        const uint32_t bits = std::bit_cast<uint32_t>(f);
        x = (bits >> 16) | (bits << 16);
    }
    put_le16(std::span<uint8_t>(b).subspan(8), x & 0xFFFF);
    put_le16(std::span<uint8_t>(b).subspan(10), x >> 16);
    return b;
}

bool build_short(std::span<uint8_t> out, bool tcp, const plc_config& plc, int index,
                 const char* text)
{
    const tag_config* tag = writable_tag(plc, index, text);
    if (!tag) {
        std::fill(out.begin(), out.end(), 0);
        return false;
    }
    if (!is_short_type(tag->data_type)) {
        refuse(out, *tag);
        return false;
    }
    fill_ferrox_frame(out, tcp, FERROX_CMD_WRITE, short_block(*tag, text));
    return true;
}

bool build_long(std::span<uint8_t> out, bool tcp, const plc_config& plc, int index,
                const char* text)
{
    const tag_config* tag = writable_tag(plc, index, text);
    if (!tag) {
        std::fill(out.begin(), out.end(), 0);
        return false;
    }
    if (!is_long_type(tag->data_type)) {
        refuse(out, *tag);
        return false;
    }
    fill_ferrox_frame(out, tcp, FERROX_CMD_WRITE, long_block(*tag, text));
    return true;
}

}  // namespace

bool build_ferrox_tcp_short_write(std::span<uint8_t, FERROX_SHORT_WRITE_TCP_SIZE> out,
                                  const plc_config& plc, int tag_index, const char* value_text)
{
    return build_short(out, true, plc, tag_index, value_text);
}

bool build_ferrox_tcp_long_write(std::span<uint8_t, FERROX_LONG_WRITE_TCP_SIZE> out,
                                 const plc_config& plc, int tag_index, const char* value_text)
{
    return build_long(out, true, plc, tag_index, value_text);
}

bool build_ferrox_serial_short_write(std::span<uint8_t, FERROX_SHORT_WRITE_SERIAL_SIZE> out,
                                     const plc_config& plc, int tag_index, const char* value_text)
{
    return build_short(out, false, plc, tag_index, value_text);
}

bool build_ferrox_serial_long_write(std::span<uint8_t, FERROX_LONG_WRITE_SERIAL_SIZE> out,
                                    const plc_config& plc, int tag_index, const char* value_text)
{
    return build_long(out, false, plc, tag_index, value_text);
}
