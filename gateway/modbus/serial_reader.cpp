/*
 * Reads serial replies by turning the kind of request into an expected byte count and handing that
 * to gather_serial_reply, which both readers share. A read's count follows from its data format, a
 * write's is fixed at 8.
 */
#include "gateway/core/log.h"
#include "gateway/ferrox/serial_rounds.h"
#include "gateway/modbus/formats.h"
#include "gateway/modbus/modbus.h"

static_assert(MODBUS_RTU_REPLY_SIZE == FERROX_REPLY_SIZE, "both readers share one read loop");

namespace {

// Reply length of a read request by data format; no format: 0 (one read only).
int expected_read_reply(std::optional<std::string_view> data_format)
{
    if (!data_format)
        return 0;
    // The text "32" is tested before '8'; 9 is three header bytes, four data bytes and two CRC
    // bytes.
    if (data_format->find("32") != std::string_view::npos) {
        FLOG(4, "%s", TWO_REGISTERS_EXPECTED);
        return 9;
    }
    if (data_format->find('8') != std::string_view::npos) {
        FLOG(4, "coil response expected\n");
        return 6;
    }
    FLOG(4, "1 register response expected\n");
    return 7;
}

}  // namespace

int read_modbus_plc_response(int fd, std::span<uint8_t, MODBUS_RTU_REPLY_SIZE> reply,
                             const plc_config& plc, std::optional<std::string_view> data_format)
{
    FLOG(4, "read_modbus plc_response start\n");
    if (data_format)
        FLOG(4, "data_format:%.*s\n", static_cast<int>(data_format->size()), data_format->data());
    return gather_serial_reply(fd, reply, plc, expected_read_reply(data_format), nullptr);
}

int read_modbus_write_response(int fd, std::span<uint8_t, MODBUS_RTU_REPLY_SIZE> reply,
                               const plc_config& plc)
{
    FLOG(4, "read MODBUS serial plc response start\n");
    // Eight bytes are unit, function, address, value or quantity, and CRC.
    return gather_serial_reply(fd, reply, plc, MODBUS_WRITE_REPLY_SIZE,
                               "All expected data read successfully\n");
}
