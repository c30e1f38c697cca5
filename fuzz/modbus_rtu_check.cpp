// RTU reply check (CRC) on arbitrary replies and claimed lengths. A length beyond the buffer
// is never valid, and a reply judged valid ends in the CRC of its other bytes, as computed
// here bit by bit.
#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_input.h"
#include "gateway/modbus/modbus.h"

namespace {
bool crc_closes(std::span<const uint8_t> reply, long length)
{
    if (length < 6 || static_cast<std::size_t>(length) > reply.size())
        return false;
    const auto n = static_cast<std::size_t>(length);
    const uint16_t crc = modbus_crc_bitwise(reply.first(n - 2));
    return reply[n - 2] == (crc & 0xFF) && reply[n - 1] == (crc >> 8);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const auto in = split_fuzz_input(data, size);
    const long whole = static_cast<long>(in.buffer.size());
    // With the buffer's own length the check is exactly the CRC, either way.
    fuzz_require(modbus_rtu_response_is_valid(in.buffer, whole) == crc_closes(in.buffer, whole));
    const bool claimed_valid = modbus_rtu_response_is_valid(in.buffer, in.claimed_length);
    if (in.claimed_length > whole)
        fuzz_require(!claimed_valid);
    else
        fuzz_require(claimed_valid == crc_closes(in.buffer, in.claimed_length));
    fuzz_require(modbus_tcp_response_is_valid(in.claimed_length) == (in.claimed_length >= 10));
    return 0;
}
