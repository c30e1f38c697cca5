#include <bit>
#include <cstdio>

#include "gateway/ferrox/ferrox.h"

namespace {

uint32_t le32(std::span<const uint8_t> d)
{
    // Each byte is widened before shifting, so a top byte of 0x80 or more never reaches the sign
    // bit of an int.
    return uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24;
}

// Data bytes each type needs; 0 for codes without a decoding.
std::size_t data_bytes_needed(int type_code)
{
    switch (type_code) {
        case FERROX_MB:
            return 1;
        case FERROX_MI:
            return 2;
        case FERROX_ML:
        case FERROX_MF:
        case FERROX_DW:
            return 4;
        default:
            return 0;
    }
}

}  // namespace

std::optional<ferrox_value> decode_ferrox_value(int type_code, std::span<const uint8_t> data)
{
    // This check comes before any indexing, as the cases below read fixed offsets without testing
    // the size. Surplus bytes, such as the checksum and footer behind the data, are ignored.
    const std::size_t needed = data_bytes_needed(type_code);
    if (needed == 0 || data.size() < needed)
        return std::nullopt;
    ferrox_value v;
    v.type_code = type_code;
    switch (type_code) {
        case FERROX_MB:
            // Only bit 0 counts: 0x03 gives true, 0x02 gives false.
            v.bit = (data[0] & 0x01) != 0;
            break;
        case FERROX_MI:
            // Narrowing to 16 bits before the signed cast restores the sign: 18 FC becomes 0xFC18,
            // which is -1000.
            v.integer = static_cast<int16_t>(static_cast<uint16_t>(data[0] | data[1] << 8));
            break;
        case FERROX_ML:
            v.integer = static_cast<int32_t>(le32(data));
            break;
        case FERROX_DW:
            v.unsigned_integer = le32(data);
            break;
        case FERROX_MF: {
            // Two 16-bit words, each low byte first, the word with sign and exponent first.
            const uint32_t bits = uint32_t{data[1]} << 24 | uint32_t{data[0]} << 16 |
                                  uint32_t{data[3]} << 8 | uint32_t{data[2]};
            // Bytes 20 C1 00 00 give 0xC1200000, which is -10.0.
            v.real = std::bit_cast<float>(bits);
            break;
        }
    }
    return v;
}

int ferrox_value_text(const ferrox_value& value, std::span<char> out)
{
    // With no room even for a terminator, nothing is written.
    if (out.empty())
        return 0;
    switch (value.type_code) {
        case FERROX_MB:
            // snprintf returns the length of the untruncated text, so a result of out.size() or
            // more means the text was cut.
            return std::snprintf(out.data(), out.size(), "%s", value.bit ? "true" : "false");
        case FERROX_MI:
        case FERROX_ML:
            return std::snprintf(out.data(), out.size(), "%d", value.integer);
        case FERROX_DW:
            return std::snprintf(out.data(), out.size(), "%u", value.unsigned_integer);
        case FERROX_MF:
            return std::snprintf(out.data(), out.size(), "%.6f", static_cast<double>(value.real));
        default:
            out[0] = '\0';
            return 0;
    }
}
