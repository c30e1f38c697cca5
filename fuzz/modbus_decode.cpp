// RTU and TCP value decoding of arbitrary replies (even ones no check would pass) with every
// data format and read function, for claimed lengths inside and outside the buffer: the
// bytes at or behind the length read as zeros, a length beyond the buffer decodes as the
// buffer's own, and bit reads say true exactly when their data bytes do.
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_input.h"
#include "gateway/modbus/modbus.h"

namespace {
const char* const FORMATS[] = {"8bit_int",
                               "8bit_uint",
                               "16bit_int_hi_first",
                               "16bit_int_low_first",
                               "16bit_uint_hi_first",
                               "16bit_uint_low_first",
                               "32bit_int1234",
                               "32bit_int4321",
                               "32bit_int2143",
                               "32bit_int3412",
                               "32bit_uint1234",
                               "32bit_uint4321",
                               "32bit_uint2143",
                               "32bit_uint3412",
                               "32bit_float1234",
                               "32bit_float4321",
                               "32bit_float2143",
                               "32bit_float3412",
                               "16bit"};
}

namespace {
using value_text = std::array<char, MODBUS_VALUE_TEXT_SIZE>;

// What a tag's decoding depends on.
struct read_kind {
    std::string_view format;
    int read_function;
};

value_text rtu_text(std::span<const uint8_t> reply, long length, const read_kind& tag)
{
    value_text text{};
    parse_modbus_rtu_value(reply, length, tag.read_function, tag.format, text);
    fuzz_require(text.back() == '\0');  // the value text must stay terminated in its 16 bytes
    return text;
}

value_text tcp_text(std::span<const uint8_t> reply, long length, const read_kind& tag)
{
    value_text text{};
    parse_modbus_tcp_value(reply, length, tag.read_function, tag.format, text);
    fuzz_require(text.back() == '\0');
    return text;
}

// The reply as the decoder must see it: the bytes at or behind `length` as zeros.
std::vector<uint8_t> cut_at(std::span<const uint8_t> reply, long length)
{
    std::vector<uint8_t> cut(reply.begin(), reply.end());
    const std::size_t keep = length <= 0 ? 0 : static_cast<std::size_t>(length);
    for (std::size_t i = keep; i < cut.size(); ++i)
        cut[i] = 0;
    return cut;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t selector = data[0];
    const auto in = split_fuzz_input(data + 1, size - 1);
    const read_kind tag{FORMATS[selector % std::size(FORMATS)],
                        static_cast<int>(1 + (selector / std::size(FORMATS)) % 4)};
    const long whole = static_cast<long>(in.buffer.size());
    const bool bits = tag.read_function <= 2;
    for (long length : {whole, in.claimed_length}) {
        const value_text rtu = rtu_text(in.buffer, length, tag);
        const value_text tcp = tcp_text(in.buffer, length, tag);
        // Nothing at or behind the length, nor outside the buffer, changes the value.
        const auto cut = cut_at(in.buffer, length);
        fuzz_require(rtu == rtu_text(cut, whole, tag) && tcp == tcp_text(cut, whole, tag));
        if (length > whole)
            fuzz_require(rtu == rtu_text(in.buffer, whole, tag) &&
                         tcp == tcp_text(in.buffer, whole, tag));
        // Bit reads: RTU data byte 3 set; TCP any of the data bytes 9-12 positive as signed.
        if (bits) {
            const bool rtu_on = cut.size() > 3 && cut[3] != 0;
            bool tcp_on = false;
            for (std::size_t i = 9; i < 13 && i < cut.size(); ++i)
                tcp_on = tcp_on || static_cast<int8_t>(cut[i]) > 0;
            fuzz_require(std::strcmp(rtu.data(), rtu_on ? "true" : "false") == 0);
            fuzz_require(std::strcmp(tcp.data(), tcp_on ? "true" : "false") == 0);
        }
    }
    return 0;
}
