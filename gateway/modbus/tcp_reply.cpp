#include "gateway/modbus/modbus.h"
#include "platform/bytes/bytes.h"

namespace {

int expected_byte_count(int function, int quantity)
{
    // Eight bits share a byte, rounded up: 1 bit needs 1 byte, 9 bits need 2.
    if (function == 1 || function == 2)
        return (quantity + 7) / 8;
    if (function == 3 || function == 4)
        return 2 * quantity;
    return -1;
}

constexpr long WRITE_ECHO_SIZE = 12;  // MBAP, function, address and value or quantity

}  // namespace

modbus_tcp_expect modbus_tcp_expect_for(std::span<const uint8_t, MODBUS_TCP_READ_SIZE> request)
{
    modbus_tcp_expect e;
    e.transaction_id = be16(&request[0]);
    e.function = request[7];
    e.byte_count = expected_byte_count(request[7], be16(&request[10]));
    return e;
}

bool modbus_tcp_reply_matches(std::span<const uint8_t> r, long have, const modbus_tcp_expect& e)
{
    if (have < 8 || static_cast<std::size_t>(have) > r.size())
        return false;
    if (be16(&r[0]) != e.transaction_id)
        return false;
    if (r[7] == (e.function | 0x80))
        return true;  // the PLC's exception to this very request
    if (r[7] != e.function)
        return false;
    // Byte 8 is compared just when it has arrived and a count is known; -1 skips it.
    return have < 9 || e.byte_count < 0 || r[8] == e.byte_count;
}

long modbus_tcp_frame_size(std::span<const uint8_t> reply)
{
    // The length field counts from byte 6 on: 00 05 makes a frame of 11 bytes.
    return reply.size() < 6 ? 0 : 6 + be16(&reply[4]);
}

bool modbus_tcp_write_reply_is_valid(std::span<const uint8_t> reply, long length,
                                     std::span<const uint8_t> request)
{
    if (length < WRITE_ECHO_SIZE || static_cast<std::size_t>(length) > reply.size() ||
        request.size() < 8)
        return false;
    return be16(&reply[0]) == be16(&request[0]) && reply[7] == request[7];
}
