// Modbus RTU on a serial line: every request up to poll_retry times, the line flushed
// before each attempt and settled after each failed one; a reply counts when its CRC does.
#include <array>

#include "gateway/modbus/modbus.h"
#include "gateway/polling/backend.h"
#include "gateway/polling/codec_log.h"
#include "gateway/polling/exchange.h"
#include "gateway/polling/payload.h"
#include "platform/log/log.h"

namespace {

bool crc_valid(std::span<const uint8_t> reply, long n, int)
{
    return logged_modbus_rtu_response_is_valid(reply, n);
}

long read_exchange(const plc_config& plc, int fd, std::span<const uint8_t> req,
                   std::array<uint8_t, MODBUS_RTU_REPLY_SIZE>& reply,
                   std::optional<std::string_view> format, serial_job job, exchange_state& st)
{
    serial_attempts how;
    long longest = 0;
    how.longest = &longest;
    how.job = job;
    how.expected = logged_modbus_read_reply_size(format);
    how.valid = crc_valid;
    long n = serial_exchange(plc, fd, req, reply, how);
    note_reply(st, n < 0 ? longest : n, n >= 0);
    if (n < 0)
        log_serial_reply_invalid();
    return n;
}

tag_value read_tag(const plc_config& plc, exchange_state& st, int fd, int index)
{
    FLOG(4, "Polling tag[%d]\n", index);
    const tag_config& tag = *plc.tags[index];
    dump_tag(&tag);
    const int quantity = logged_modbus_read_quantity(tag.data_format);
    if (!modbus_is_read_function(tag.read_function)) {
        log_serial_reply_invalid();  // no read function: nothing to ask the PLC
        return std::nullopt;
    }
    std::array<uint8_t, MODBUS_RTU_READ_SIZE> req{};
    build_modbus_rtu_read(req, plc.modbus_device_id, tag.read_function, tag.address, quantity);
    FLOG(2, "Modbus serial request formed successfully\n");
    std::array<uint8_t, MODBUS_RTU_REPLY_SIZE> reply{};
    long n = read_exchange(plc, fd, req, reply, tag.data_format.value_or(""),
                           serial_job::modbus_tag, st);
    if (n < 0)
        return std::nullopt;
    FLOG(2, "Response valid\n");
    FLOG(2, "tag_id:[%s]\n", text_or_empty(tag.tag_id));
    std::array<char, MODBUS_VALUE_TEXT_SIZE> text{};
    logged_parse_modbus_rtu_value(reply, n, tag.read_function, tag.data_format, text);
    if (text[0] == '\0')
        return std::nullopt;  // a data format without a decoding gives no entry
    return bare_json_value(text.data());
}

alert_bit read_alert(const plc_config& plc, exchange_state& st, int fd, int index)
{
    FLOG(4, "Polling alert[%d]\n", index);
    const alert_config& alert = *plc.alarm_tags[index];
    dump_alert(&alert);
    std::array<uint8_t, MODBUS_RTU_READ_SIZE> req{};
    build_modbus_rtu_read(req, plc.modbus_device_id, alert.data_type, alert.address, 1);
    FLOG(2, "Modbus serial alert request formed successfully\n");
    std::array<uint8_t, MODBUS_RTU_REPLY_SIZE> reply{};
    long n = read_exchange(plc, fd, req, reply, "8bit_int", serial_job::modbus_alert, st);
    if (n < 0)
        return std::nullopt;
    FLOG(2, "Response valid\n");
    if (alert.data_type != 1 && alert.data_type != 2)
        return std::nullopt;
    return reply[3] & 1;
}

bool write_tag(const plc_config& plc, int fd, int index, const char* value)
{
    const tag_config& tag = *plc.tags[index];
    const modbus_write_target to{plc.modbus_device_id, tag.write_function, tag.address,
                                 tag.data_format, text_or_empty(tag.name)};
    std::array<uint8_t, MODBUS_RTU_LONG_WRITE_SIZE> req{};
    std::span<uint8_t> sent;
    serial_attempts how;
    how.job = serial_job::modbus_write;
    if (tag.write_function < 7) {
        auto s = std::span<uint8_t, MODBUS_RTU_SINGLE_WRITE_SIZE>(req.data(),
                                                                  MODBUS_RTU_SINGLE_WRITE_SIZE);
        build_modbus_rtu_single_write(s, to, value);
        log_modbus_write_request(s, false);
        sent = s;
    } else {
        how.job = serial_job::modbus_long_write;
        build_modbus_rtu_long_write(req, to, value);
        log_modbus_write_request(req, false);
        sent = req;
    }
    how.expected = MODBUS_WRITE_REPLY_SIZE;
    how.log_reply = true;
    how.valid = crc_valid;
    std::array<uint8_t, MODBUS_RTU_REPLY_SIZE> reply{};
    return serial_exchange(plc, fd, sent, reply, how) >= 0;
}

number_kind write_kind(const plc_config&, const tag_config& tag)
{
    return modbus_write_kind(tag.write_function, tag.data_format);
}

}  // namespace

const backend modbus_rtu_backend{
    .name = "Modbus RTU",
    .kind = plc_kind::modbus_rtu,
    .open = open_serial_way,
    .close = close_serial_way,
    .read_tag = read_tag,
    .read_alert = read_alert,
    .write_tag = write_tag,
    .write_kind = write_kind,
};
