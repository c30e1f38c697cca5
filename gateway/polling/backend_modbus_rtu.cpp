// Modbus RTU on a serial line: every request up to poll_retry times, the line flushed
// before each attempt and settled after each failed one; a reply counts when its CRC does.
#include <array>

#include "gateway/modbus/modbus.h"
#include "gateway/polling/backend.h"
#include "gateway/polling/codec_log.h"
#include "gateway/polling/exchange.h"
#include "gateway/polling/modbus_blocks.h"
#include "gateway/polling/modbus_values.h"
#include "gateway/polling/payload.h"
#include "platform/log/log.h"

namespace {

bool crc_valid(std::span<const uint8_t> reply, long n, int)
{
    return logged_modbus_rtu_response_is_valid(reply, n);
}

// The whole reply to a coil or discrete input read: address, function, byte count, the
// bits eight to a byte and the CRC.
int bit_reply_size(std::span<const uint8_t> req)
{
    const int bits = req[4] << 8 | req[5];
    return 5 + (bits + 7) / 8;
}

// `length`: the registers of a text format. When nothing valid came, `fault` (if given)
// says what the last attempt got.
long read_exchange(const plc_config& plc, int fd, std::span<const uint8_t> req,
                   std::array<uint8_t, MODBUS_RTU_REPLY_SIZE>& reply,
                   std::optional<std::string_view> format, serial_job job, exchange_state& st,
                   int length = 0, modbus_reply_fault* fault = nullptr)
{
    serial_attempts how;
    long longest = 0;
    long last = 0;
    how.longest = &longest;
    how.last = &last;
    how.job = job;
    how.expected = modbus_format_is_long(format) ? modbus_tag_reply_size(format, length)
                                                 : logged_modbus_read_reply_size(format);
    // Coils and discrete inputs come packed eight to a byte: a reply sized by the format's
    // registers never arrives in full, and the reader would sit out the whole time-out for
    // the bytes it is short of, every cycle.
    if (req[1] == 1 || req[1] == 2)
        how.expected = bit_reply_size(req);
    how.valid = crc_valid;
    how.frame_silence = true;
    long n = serial_exchange(plc, fd, req, reply, how);
    note_reply(st, n < 0 ? longest : n, n >= 0);
    if (n < 0) {
        log_serial_reply_invalid();
        if (fault)
            *fault = modbus_rtu_read_fault(reply, last, req[1], how.expected);
    }
    return n;
}

tag_value read_tag(const plc_config& plc, exchange_state& st, int fd, int index)
{
    FLOG(4, "Polling tag[%d]\n", index);
    const tag_config& tag = *plc.tags[index];
    dump_tag(&tag);
    const int quantity = modbus_tag_registers(tag);
    if (!modbus_is_read_function(tag.read_function)) {
        log_serial_reply_invalid();  // no read function: nothing to ask the PLC
        return std::nullopt;
    }
    std::array<uint8_t, MODBUS_RTU_READ_SIZE> req{};
    build_modbus_rtu_read(req, plc.modbus_device_id, tag.read_function, tag.address, quantity);
    FLOG(2, "Modbus serial request formed successfully\n");
    std::array<uint8_t, MODBUS_RTU_REPLY_SIZE> reply{};
    modbus_reply_fault fault;
    long n = read_exchange(plc, fd, req, reply, tag.data_format.value_or(""),
                           serial_job::modbus_tag, st, tag.value.length, &fault);
    if (n < 0)
        return modbus_read_failure(fault);
    return rtu_tag_value(tag, reply, n);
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
    return rtu_alert_bit(alert, reply, n);
}

// Sends a write request with its retries; true when a reply with a good CRC came.
bool send_write(const plc_config& plc, int fd, std::span<const uint8_t> sent, bool long_write)
{
    log_modbus_write_request(sent, false);
    serial_attempts how;
    how.job = long_write ? serial_job::modbus_long_write : serial_job::modbus_write;
    how.expected = MODBUS_WRITE_REPLY_SIZE;
    how.log_reply = true;
    how.valid = crc_valid;
    how.frame_silence = true;
    long last = 0;
    how.last = &last;
    std::array<uint8_t, MODBUS_RTU_REPLY_SIZE> reply{};
    if (serial_exchange(plc, fd, sent, reply, how) >= 0)
        return true;
    note_write_failure(
        modbus_read_failure(modbus_rtu_read_fault(reply, last, sent[1], MODBUS_WRITE_REPLY_SIZE)));
    return false;
}

// The holding register of a bit tag, read for its write.
std::optional<uint16_t> read_bit_register(const plc_config& plc, int fd, const tag_config& tag)
{
    std::array<uint8_t, MODBUS_RTU_READ_SIZE> req{};
    build_modbus_rtu_read(req, plc.modbus_device_id, 3, tag.address, 1);
    std::array<uint8_t, MODBUS_RTU_REPLY_SIZE> reply{};
    exchange_state unused;  // a write's reads do not count for the poller's health
    long n =
        read_exchange(plc, fd, req, reply, "16bit_uint_hi_first", serial_job::modbus_tag, unused);
    if (n < 0)
        return std::nullopt;
    return modbus_bit_register(tag, modbus_rtu_data(reply, n));
}

// A bit is written as its whole register (function 6), under the line's lock the writer
// holds: read, changed, read again just before the write, and refused when the PLC changed
// the register in between.
bool write_bit(const plc_config& plc, int fd, int index, const char* value)
{
    const tag_config& tag = *plc.tags[index];
    const std::optional<uint16_t> before = read_bit_register(plc, fd, tag);
    if (!before) {
        note_write_failure("bit read failed");
        return false;
    }
    const uint16_t wanted = modbus_bit_written(tag, *before, value);
    const std::optional<uint16_t> again = read_bit_register(plc, fd, tag);
    if (!again) {
        note_write_failure("bit read failed");
        return false;
    }
    if (*again != *before) {
        log_bit_write_refused(plc, tag);
        note_write_failure("register changed");
        return false;
    }
    const modbus_write_target to{plc.modbus_device_id, 6, tag.address, tag.data_format,
                                 text_or_empty(tag.name)};
    std::array<uint8_t, MODBUS_RTU_SINGLE_WRITE_SIZE> req{};
    build_modbus_rtu_single_write(req, to, std::to_string(wanted).c_str());
    return send_write(plc, fd, req, false);
}

// A 64-bit or text tag: function 16 over its own registers.
bool write_wide(const plc_config& plc, int fd, int index, const char* value)
{
    const tag_config& tag = *plc.tags[index];
    std::array<uint8_t, MODBUS_TEXT_BYTES_MAX> data{};
    const std::optional<std::size_t> bytes = modbus_wide_value_data(tag, value, data);
    std::array<uint8_t, MODBUS_RTU_REGISTERS_WRITE_SIZE> req{};
    const std::size_t size =
        tag.write_function == 16 && bytes
            ? build_modbus_rtu_registers_write(req, plc.modbus_device_id, tag.address,
                                               std::span<const uint8_t>(data).first(*bytes))
            : 0;
    if (size == 0) {
        note_write_failure("no request form");
        return false;  // nothing is sent
    }
    return send_write(plc, fd, std::span<const uint8_t>(req).first(size), true);
}

bool write_tag(const plc_config& plc, int fd, int index, const char* value)
{
    const tag_config& tag = *plc.tags[index];
    if (tag.value.bit >= 0)
        return write_bit(plc, fd, index, value);
    if (modbus_tag_is_wide(tag))
        return write_wide(plc, fd, index, value);
    const modbus_write_target to{plc.modbus_device_id, tag.write_function, tag.address,
                                 tag.data_format, text_or_empty(tag.name)};
    std::array<uint8_t, MODBUS_RTU_LONG_WRITE_SIZE> req{};
    if (tag.write_function < 7) {
        auto s = std::span<uint8_t, MODBUS_RTU_SINGLE_WRITE_SIZE>(req.data(),
                                                                  MODBUS_RTU_SINGLE_WRITE_SIZE);
        build_modbus_rtu_single_write(s, to, value);
        return send_write(plc, fd, s, false);
    }
    build_modbus_rtu_long_write(req, to, value);
    return send_write(plc, fd, req, true);
}

number_kind write_kind(const plc_config&, const tag_config& tag)
{
    return modbus_tag_write_kind(tag);
}

}  // namespace

tag_value rtu_tag_value(const tag_config& tag, std::span<const uint8_t> reply, long length)
{
    FLOG(2, "Response valid\n");
    FLOG(2, "tag_id:[%s]\n", text_or_empty(tag.tag_id));
    if (!modbus_tag_is_plain(tag))
        return modbus_entry_value(tag, modbus_rtu_data(reply, length));
    std::array<char, MODBUS_VALUE_TEXT_SIZE> text{};
    logged_parse_modbus_rtu_value(reply, length, tag.read_function, tag.data_format, text);
    if (text[0] == '\0')
        return std::nullopt;  // a data format without a decoding gives no entry
    return bare_json_value(text.data());
}

alert_bit rtu_alert_bit(const alert_config& alert, std::span<const uint8_t> reply, long)
{
    FLOG(2, "Response valid\n");
    if (alert.data_type != 1 && alert.data_type != 2)
        return std::nullopt;
    return reply[3] & 1;
}

const backend modbus_rtu_backend{
    .name = "Modbus RTU",
    .kind = plc_kind::modbus_rtu,
    .open = open_serial_way,
    .close = close_serial_way,
    .read_tag = read_tag,
    .read_alert = read_alert,
    .write_tag = write_tag,
    .write_kind = write_kind,
    .read_blocks = read_rtu_blocks,
};
