#include <string_view>

#include "gateway/core/log.h"
#include "gateway/ferrox/ferrox.h"
#include "gateway/modbus/formats.h"
#include "gateway/modbus/modbus.h"

namespace {

tag_config* tag_at(const plc_config& plc, int index)
{
    return index >= 0 && index < MAX_TAGS ? plc.tags[static_cast<std::size_t>(index)].get()
                                          : nullptr;
}

const alert_config* alert_at(const plc_config& plc, int index)
{
    return index >= 0 && index < MAX_ALARM_TAGS
               ? plc.alarm_tags[static_cast<std::size_t>(index)].get()
               : nullptr;
}

void put_be16(std::span<uint8_t> at, uint32_t v)
{
    at[0] = static_cast<uint8_t>((v >> 8) & 0xFF);
    at[1] = static_cast<uint8_t>(v & 0xFF);
}

// Two registers (or bits) for the 32-bit formats, else one.
int read_quantity(const tag_config& tag)
{
    if (tag.data_format &&
        std::string_view(*tag.data_format).find("32") != std::string_view::npos) {
        FLOG(4, "%s", TWO_REGISTERS_EXPECTED);
        return 2;
    }
    return 1;
}

bool read_function_ok(const tag_config& tag)
{
    return tag.read_function >= 1 && tag.read_function <= 4;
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

bool build_modbus_tcp_tag_request(std::span<uint8_t, MODBUS_TCP_READ_SIZE> out, plc_config& plc,
                                  int tag_index)
{
    tag_config* tag = tag_at(plc, tag_index);
    if (!tag)
        return false;
    dump_tag(tag);
    const int quantity = read_quantity(*tag);
    if (!read_function_ok(*tag))
        return false;
    // Kept within 16 bits: only those go on the wire, and the counter never overflows.
    tag->transaction_id =
        static_cast<int>((static_cast<uint32_t>(tag->transaction_id) + 1) & 0xFFFF);
    put_mbap(out, static_cast<uint32_t>(tag->transaction_id), 6);
    put_read_pdu(std::span<uint8_t>(out).subspan(6), plc.modbus_device_id, tag->read_function,
                 tag->address, quantity);
    return true;
}

bool build_modbus_tcp_alert_request(std::span<uint8_t, MODBUS_TCP_READ_SIZE> out,
                                    const plc_config& plc, int alert_index)
{
    const alert_config* alert = alert_at(plc, alert_index);
    if (!alert)
        return false;
    dump_alert(alert);
    put_mbap(out, 1, 6);
    put_read_pdu(std::span<uint8_t>(out).subspan(6), plc.modbus_device_id, alert->data_type,
                 alert->address, 1);
    return true;
}

bool build_modbus_rtu_tag_request(std::span<uint8_t, MODBUS_RTU_READ_SIZE> out,
                                  const plc_config& plc, int tag_index)
{
    const tag_config* tag = tag_at(plc, tag_index);
    if (!tag)
        return false;
    dump_tag(tag);
    const int quantity = read_quantity(*tag);
    if (!read_function_ok(*tag))
        return false;
    put_read_pdu(out, plc.modbus_device_id, tag->read_function, tag->address, quantity);
    append_modbus_crc(out, 6);
    FLOG(2, "Modbus serial request formed successfully\n");
    return true;
}

bool build_modbus_rtu_alert_request(std::span<uint8_t, MODBUS_RTU_READ_SIZE> out,
                                    const plc_config& plc, int alert_index)
{
    const alert_config* alert = alert_at(plc, alert_index);
    if (!alert)
        return false;
    dump_alert(alert);
    put_read_pdu(out, plc.modbus_device_id, alert->data_type, alert->address, 1);
    append_modbus_crc(out, 6);
    FLOG(2, "Modbus serial alert request formed successfully\n");
    return true;
}
