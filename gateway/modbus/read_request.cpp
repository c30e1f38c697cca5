#include <string_view>

#include "gateway/modbus/modbus.h"

namespace {

void put_be16(std::span<uint8_t> at, uint32_t v)
{
    // Higher bits are dropped: 70000 is 0x11170 and goes out as 11 70.
    at[0] = static_cast<uint8_t>((v >> 8) & 0xFF);
    at[1] = static_cast<uint8_t>(v & 0xFF);
}

// Unit, function, address and quantity: the PDU of every read, behind the MBAP header or
// in front of the CRC.
void put_read_pdu(std::span<uint8_t> at, int unit, int function, int address, int quantity)
{
    at[0] = static_cast<uint8_t>(unit & 0xFF);
    at[1] = static_cast<uint8_t>(function & 0xFF);
    put_be16(at.subspan(2), static_cast<uint32_t>(address));
    put_be16(at.subspan(4), static_cast<uint32_t>(quantity));
}

void put_mbap(std::span<uint8_t> at, uint32_t transaction, uint32_t following)
{
    put_be16(at, transaction);
    put_be16(at.subspan(2), 0);
    put_be16(at.subspan(4), following);
}

}  // namespace

int modbus_read_quantity(std::optional<std::string_view> data_format)
{
    return data_format && data_format->find("32") != std::string_view::npos ? 2 : 1;
}

bool modbus_is_read_function(int function)
{
    return function >= 1 && function <= 4;
}

void build_modbus_tcp_read(std::span<uint8_t, MODBUS_TCP_READ_SIZE> out, uint16_t transaction,
                           int unit, int function, int address, int quantity)
{
    // The 6 counts the bytes behind the length field: unit, function, address and quantity.
    put_mbap(out, transaction, 6);
    put_read_pdu(std::span<uint8_t>(out).subspan(6), unit, function, address, quantity);
}

void build_modbus_rtu_read(std::span<uint8_t, MODBUS_RTU_READ_SIZE> out, int unit, int function,
                           int address, int quantity)
{
    put_read_pdu(out, unit, function, address, quantity);
    // The CRC covers the six bytes just written, so this call must come last.
    append_modbus_crc(out, 6);
}
