// The value decoder and its text on any type code and any number of data bytes. A value
// comes only for a known type with enough bytes, and it is the one assembled here from the
// bytes (little-endian numbers; a float as two words, the one with sign and exponent first).
#include <array>
#include <cstring>

#include "fuzz/fuzz_checks.h"
#include "gateway/ferrox/ferrox.h"

namespace {
uint32_t bytes_le(std::span<const uint8_t> d, std::size_t n)
{
    uint32_t x = 0;
    for (std::size_t i = n; i-- > 0;)
        x = x << 8 | d[i];
    return x;
}

void require_value_of_bytes(int type, std::span<const uint8_t> d, const ferrox_value& v)
{
    fuzz_require(v.type_code == type);
    switch (type) {
        case 1:
            fuzz_require(v.bit == ((d[0] & 1) != 0));
            break;
        case 3:
            fuzz_require(v.integer == static_cast<int16_t>(bytes_le(d, 2)));
            break;
        case 5:
            fuzz_require(v.integer == static_cast<int32_t>(bytes_le(d, 4)));
            break;
        case 16:
            fuzz_require(v.unsigned_integer == bytes_le(d, 4));
            break;
        case 7: {
            const std::array<uint8_t, 4> words{d[2], d[3], d[0], d[1]};
            uint32_t bits = bytes_le(words, 4);
            uint32_t got = 0;
            std::memcpy(&got, &v.real, sizeof got);
            fuzz_require(got == bits);
            break;
        }
        default:
            fuzz_require(false);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const int type = static_cast<int8_t>(data[0]);
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    const auto value = decode_ferrox_value(type, bytes);
    std::size_t needed = 0;
    for (auto [code, width] : {std::pair{1, 1}, {3, 2}, {5, 4}, {7, 4}, {16, 4}})
        if (code == type)
            needed = static_cast<std::size_t>(width);
    fuzz_require(value.has_value() == (needed > 0 && bytes.size() >= needed));
    if (value) {
        require_value_of_bytes(type, bytes, *value);
        std::array<char, 256> text{};
        ferrox_value_text(*value, text);
        fuzz_require(text.back() == '\0' && text[0] != '\0');
        std::array<char, 4> tiny{};
        ferrox_value_text(*value, tiny);  // truncated, still terminated
        fuzz_require(tiny.back() == '\0');
    }
    return 0;
}
