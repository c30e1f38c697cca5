// The value decoder and its text on any type code and any number of data bytes.
#include <array>

#include "gateway/ferrox/ferrox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const int type = static_cast<int8_t>(data[0]);
    const auto value = decode_ferrox_value(type, std::span<const uint8_t>(data + 1, size - 1));
    if (value) {
        std::array<char, 256> text{};
        ferrox_value_text(*value, text);
        std::array<char, 4> tiny{};
        ferrox_value_text(*value, tiny);  // truncated, still terminated
    }
    return 0;
}
