// The ferrox protocol on a serial line: every request up to poll_retry times, the line
// flushed before each attempt and settled after each failed one.
#include <array>

#include "gateway/ferrox/ferrox.h"
#include "gateway/polling/backend.h"
#include "gateway/polling/codec_log.h"
#include "gateway/polling/exchange.h"
#include "gateway/polling/ferrox_values.h"
#include "platform/log/log.h"

namespace {

bool read_reply_valid(std::span<const uint8_t> reply, long n, int type_code)
{
    return ferrox_serial_response_is_valid(reply, n) &&
           logged_ferrox_reply_is_whole(reply, n, type_code);
}

// The int is unnamed because this check does not depend on the operand type; the parameter stays
// so that the function fits how.valid just as read_reply_valid does.
bool write_reply_valid(std::span<const uint8_t> reply, long n, int)
{
    return ferrox_serial_response_is_valid(reply, n);
}

long read_exchange(const plc_config& plc, int fd, std::span<const uint8_t> req,
                   std::array<uint8_t, FERROX_REPLY_SIZE>& reply, int type_code, exchange_state& st)
{
    FLOG(2, "request data:\n");
    flog_bytes(2, req);
    serial_attempts how;
    how.job = serial_job::ferrox;
    how.expected = ferrox_read_reply_size(type_code);
    how.valid = read_reply_valid;
    how.valid_arg = type_code;
    long longest = 0;
    how.longest = &longest;
    long n = serial_exchange(plc, fd, req, reply, how);
    note_reply(st, n < 0 ? longest : n, n >= 0);
    if (n < 0)
        log_serial_reply_invalid();
    return n;
}

std::span<const uint8_t> data_of(const std::array<uint8_t, FERROX_REPLY_SIZE>& reply, long n)
{
    // n must be at least FERROX_HEADER_SIZE: the difference becomes an unsigned count and would
    // wrap. The span points into the caller's reply, which has to outlive it.
    return std::span<const uint8_t>(reply).subspan(FERROX_HEADER_SIZE, n - FERROX_HEADER_SIZE);
}

tag_value read_tag(const plc_config& plc, exchange_state& st, int fd, int index)
{
    FLOG(4, "Polling tag[%d]\n", index);
    const tag_config& tag = *plc.tags[index];
    dump_tag(&tag);
    std::array<uint8_t, FERROX_READ_SERIAL_SIZE> req{};
    build_ferrox_serial_read(req, tag.data_type, tag.address);
    std::array<uint8_t, FERROX_REPLY_SIZE> reply{};
    long n = read_exchange(plc, fd, req, reply, tag.data_type, st);
    if (n < 0)
        return exchange_failure(st);
    FLOG(2, "Serial Response valid\n");
    FLOG(2, "tag_id:[%s]\n", text_or_empty(tag.tag_id));
    return ferrox_entry_value(tag.data_type, data_of(reply, n), true, &tag.value);
}

alert_bit read_alert(const plc_config& plc, exchange_state& st, int fd, int index)
{
    FLOG(4, "Polling alert[%d]\n", index);
    const alert_config& alert = *plc.alarm_tags[index];
    dump_alert(&alert);
    std::array<uint8_t, FERROX_READ_SERIAL_SIZE> req{};
    build_ferrox_serial_read(req, alert.data_type, alert.address);
    std::array<uint8_t, FERROX_REPLY_SIZE> reply{};
    long n = read_exchange(plc, fd, req, reply, alert.data_type, st);
    if (n < 0)
        return std::nullopt;
    FLOG(2, "Response valid\n");
    return ferrox_alert_bit(alert.data_type, data_of(reply, n));
}

bool write_tag(const plc_config& plc, int fd, int index, const char* value)
{
    const tag_config& tag = *plc.tags[index];
    const ferrox_write_target to{tag.data_type, tag.address, text_or_empty(tag.name)};
    std::array<uint8_t, FERROX_LONG_WRITE_SERIAL_SIZE> req{};  // the longer of the two forms
    std::span<uint8_t> sent = req;
    log_ferrox_write_request(to, value);
    ferrox_write_refusal refusal;
    if (tag.data_type < 4) {
        auto s = std::span<uint8_t, FERROX_SHORT_WRITE_SERIAL_SIZE>(req.data(),
                                                                    FERROX_SHORT_WRITE_SERIAL_SIZE);
        refusal = build_ferrox_serial_short_write(s, to, value);
        sent = s;
    } else {
        refusal = build_ferrox_serial_long_write(req, to, value);
    }
    if (refusal != ferrox_write_refusal::none) {
        log_ferrox_write_refusal(to, refusal);
        note_write_failure("no request form");
        return false;  // no request form for this tag: never send something else instead
    }
    FLOG(4, "writing tag[%d], request data:\n", index);
    flog_bytes(4, sent);
    serial_attempts how;
    how.job = serial_job::ferrox;
    how.expected = FERROX_WRITE_REPLY_SIZE;
    how.log_reply = true;
    how.valid = write_reply_valid;
    long last = 0;
    how.last = &last;
    std::array<uint8_t, FERROX_REPLY_SIZE> reply{};
    if (serial_exchange(plc, fd, sent, reply, how) >= 0)
        return true;
    note_write_failure(last > 0 ? "bad reply" : "timeout");
    return false;
}

number_kind write_kind(const plc_config&, const tag_config& tag)
{
    return ferrox_write_kind(tag.data_type);
}

}  // namespace

const backend ferrox_serial_backend{
    .name = "ferrox serial",
    .kind = plc_kind::ferrox_serial,
    .open = open_serial_way,
    .close = close_serial_way,
    .read_tag = read_tag,
    .read_alert = read_alert,
    .write_tag = write_tag,
    .write_kind = write_kind,
};
