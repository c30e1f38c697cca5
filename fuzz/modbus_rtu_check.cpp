// RTU reply check (CRC) on arbitrary replies and claimed lengths.
#include "fuzz/fuzz_input.h"
#include "gateway/modbus/modbus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const auto in = split_fuzz_input(data, size);
    modbus_rtu_response_is_valid(in.buffer, static_cast<long>(in.buffer.size()));
    modbus_rtu_response_is_valid(in.buffer, in.claimed_length);
    modbus_tcp_response_is_valid(in.claimed_length);
    return 0;
}
