// RTU and TCP value decoding of arbitrary replies (even ones no check would pass) with every
// data format and read function, for claimed lengths inside and outside the buffer.
#include <array>
#include <cstring>
#include <string>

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t selector = data[0];
    const auto in = split_fuzz_input(data + 1, size - 1);
    const std::string_view format = FORMATS[selector % std::size(FORMATS)];
    const int read_function = 1 + (selector / std::size(FORMATS)) % 4;
    for (long length : {static_cast<long>(in.buffer.size()), in.claimed_length}) {
        std::array<char, MODBUS_VALUE_TEXT_SIZE> text{};
        parse_modbus_rtu_value(in.buffer, length, read_function, format, text);
        if (text.back() != '\0')
            __builtin_trap();  // the value text must stay terminated in its 16 bytes
        text.fill(0);
        parse_modbus_tcp_value(in.buffer, length, read_function, format, text);
        if (text.back() != '\0')
            __builtin_trap();
    }
    return 0;
}
