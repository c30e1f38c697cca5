// Modbus TCP: one request per item; a reply that answers another request (a late one) is
// passed over, a few at most, each read bounded by the connection's receive time-out.
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "gateway/modbus/modbus.h"
#include "gateway/polling/backend.h"
#include "gateway/polling/codec_log.h"
#include "gateway/polling/defaults.h"
#include "gateway/polling/exchange.h"
#include "gateway/polling/modbus_blocks.h"
#include "gateway/polling/modbus_tcp_reply.h"
#include "gateway/polling/modbus_values.h"
#include "gateway/polling/payload.h"
#include "platform/bytes/bytes.h"
#include "platform/log/log.h"

namespace {

tag_value read_tag(const plc_config& plc, exchange_state& st, int sock, int index)
{
    const tag_config& tag = *plc.tags[index];
    std::array<uint8_t, MODBUS_TCP_READ_SIZE> req{};
    FLOG(4, "Polling modbus tag[%d]\n", index);
    dump_tag(&tag);
    const int quantity = modbus_tag_registers(tag);
    if (!modbus_is_read_function(tag.read_function)) {
        log_tcp_reply_invalid();  // no read function: nothing to ask the PLC
        return std::nullopt;
    }
    // Kept within 16 bits: only those go on the wire. A kept connection's ids run on across
    // cycles, so a late reply of an earlier cycle never matches.
    const uint16_t transaction = plc.tcp_keep_open == 1
                                     ? ++st.running_transaction
                                     : ++st.transaction_ids[static_cast<std::size_t>(index)];
    build_modbus_tcp_read(req, transaction, plc.modbus_device_id, tag.read_function, tag.address,
                          quantity);
    drain_socket(sock);
    send_request(sock, req, sent_to::socket);
    std::array<uint8_t, MODBUS_TCP_TAG_REPLY_SIZE> reply{};
    long n = read_modbus_tcp_reply(sock, reply, modbus_tcp_expect_for(req));
    FLOG(2, "server response length : [n=%d]\n", static_cast<int>(n));
    note_reply(st, n, logged_modbus_tcp_response_is_valid(n));
    if (!logged_modbus_tcp_response_is_valid(n)) {
        log_tcp_reply_invalid();
        return modbus_read_failure(modbus_tcp_read_fault(reply, n, tag.read_function));
    }
    return tcp_tag_value(tag, reply, n);
}

alert_bit read_alert(const plc_config& plc, exchange_state& st, int sock, int index)
{
    const alert_config& alert = *plc.alarm_tags[index];
    dump_alert(&alert);
    std::array<uint8_t, MODBUS_TCP_READ_SIZE> req{};
    const uint16_t transaction = plc.tcp_keep_open == 1 ? ++st.running_transaction : 1;
    build_modbus_tcp_read(req, transaction, plc.modbus_device_id, alert.data_type, alert.address,
                          1);
    FLOG(4, "going to poll MODBUS\n");
    FLOG(4, "Polling alert[%d], request data:\n", index);
    drain_socket(sock);
    send_request(sock, req, sent_to::socket);
    std::array<uint8_t, MODBUS_TCP_REPLY_SIZE> reply{};
    long n = read_modbus_tcp_reply(sock, reply, modbus_tcp_expect_for(req));
    FLOG(2, "server response length : [n=%d]\n", static_cast<int>(n));
    if (n > 0) {
        FLOG(4, "response_data data:\n");
        flog_bytes(4, std::span(reply).first(static_cast<std::size_t>(n)));
    }
    note_reply(st, n, logged_modbus_tcp_response_is_valid(n));
    if (!logged_modbus_tcp_response_is_valid(n)) {
        log_tcp_reply_invalid();
        return std::nullopt;
    }
    return tcp_alert_bit(alert, reply, n);
}

// Sends a write request and judges the PLC's echo.
bool send_write(int sock, int index, std::span<const uint8_t> sent)
{
    drain_socket(sock);
    send_request(sock, sent, sent_to::socket);
    FLOG(4, "writing tag[%d], request data:\n", index);
    std::array<uint8_t, MODBUS_TCP_REPLY_SIZE> reply{};
    long n = read_socket_once(sock, reply);
    if (n > 0) {
        FLOG(4, "response_data data:\n");
        flog_bytes(4, std::span(reply).first(static_cast<std::size_t>(n)));
    }
    if (modbus_tcp_write_reply_is_valid(reply, n, sent))
        return true;
    note_write_failure(modbus_read_failure(modbus_tcp_read_fault(reply, n, sent[7])));
    return false;
}

// The holding register of a bit tag, read for its write (`transaction` tells the two
// reads apart).
std::optional<uint16_t> read_bit_register(const plc_config& plc, int sock, const tag_config& tag,
                                          uint16_t transaction)
{
    std::array<uint8_t, MODBUS_TCP_READ_SIZE> req{};
    build_modbus_tcp_read(req, transaction, plc.modbus_device_id, 3, tag.address, 1);
    drain_socket(sock);
    send_request(sock, req, sent_to::socket);
    std::array<uint8_t, MODBUS_TCP_REPLY_SIZE> reply{};
    long n = read_modbus_tcp_reply(sock, reply, modbus_tcp_expect_for(req));
    if (!modbus_tcp_response_is_valid(n))
        return std::nullopt;
    return modbus_bit_register(tag, modbus_tcp_data(reply, n));
}

// A bit is written as its whole register (function 6): read, changed, read again just
// before the write, and refused when the PLC changed the register in between.
bool write_bit(const plc_config& plc, int sock, int index, const char* value)
{
    const tag_config& tag = *plc.tags[index];
    const std::optional<uint16_t> before = read_bit_register(plc, sock, tag, 2);
    if (!before) {
        note_write_failure("bit read failed");
        return false;
    }
    const uint16_t wanted = modbus_bit_written(tag, *before, value);
    const std::optional<uint16_t> again = read_bit_register(plc, sock, tag, 3);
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
    std::array<uint8_t, MODBUS_TCP_SINGLE_WRITE_SIZE> req{};
    build_modbus_tcp_single_write(req, to, std::to_string(wanted).c_str());
    log_modbus_write_request(req, true);
    return send_write(sock, index, req);
}

// A 64-bit or text tag: function 16 over its own registers.
bool write_wide(const plc_config& plc, int sock, int index, const char* value)
{
    const tag_config& tag = *plc.tags[index];
    std::array<uint8_t, MODBUS_TEXT_BYTES_MAX> data{};
    const std::optional<std::size_t> bytes = modbus_wide_value_data(tag, value, data);
    std::array<uint8_t, MODBUS_TCP_REGISTERS_WRITE_SIZE> req{};
    const std::size_t size =
        tag.write_function == 16 && bytes
            ? build_modbus_tcp_registers_write(req, plc.modbus_device_id, tag.address,
                                               std::span<const uint8_t>(data).first(*bytes))
            : 0;
    if (size == 0) {
        FLOG(2, "[%d] chars written to server socket\n", 0);
        note_write_failure("no request form");
        return false;
    }
    const auto sent = std::span<const uint8_t>(req).first(size);
    log_modbus_write_request(sent, true);
    return send_write(sock, index, sent);
}

// Functions 5 and 6 write one register or coil, 15 and 16 two; any other function has no
// request form and nothing is sent.
bool write_tag(const plc_config& plc, int sock, int index, const char* value)
{
    const tag_config& tag = *plc.tags[index];
    if (tag.value.bit >= 0)
        return write_bit(plc, sock, index, value);
    if (modbus_tag_is_wide(tag))
        return write_wide(plc, sock, index, value);
    const modbus_write_target to{plc.modbus_device_id, tag.write_function, tag.address,
                                 tag.data_format, text_or_empty(tag.name)};
    std::array<uint8_t, MODBUS_TCP_LONG_WRITE_SIZE> req{};
    std::span<uint8_t> sent;
    if (tag.write_function < 7) {
        auto s = std::span<uint8_t, MODBUS_TCP_SINGLE_WRITE_SIZE>(req.data(),
                                                                  MODBUS_TCP_SINGLE_WRITE_SIZE);
        build_modbus_tcp_single_write(s, to, value);
        log_modbus_write_request(s, true);
        sent = s;
    } else if (tag.write_function == 15 || tag.write_function == 16) {
        FLOG(4, "Form long TCP write request (15/16)\n");
        build_modbus_tcp_long_write(req, to, value);
        log_modbus_write_request(req, true);
        sent = req;
    }
    if (sent.empty()) {
        FLOG(2, "[%d] chars written to server socket\n", 0);
        note_write_failure("no request form");
        return false;
    }
    return send_write(sock, index, sent);
}

number_kind write_kind(const plc_config&, const tag_config& tag)
{
    return modbus_tag_write_kind(tag);
}

// Stale replies passed over by this thread, for a kept connection's check.
thread_local int stale_replies = 0;

}  // namespace

tag_value tcp_tag_value(const tag_config& tag, std::span<const uint8_t> reply, long length)
{
    FLOG(2, "Modbus response valid\n");
    if (!modbus_tag_is_plain(tag))
        return modbus_entry_value(tag, modbus_tcp_data(reply, length));
    std::array<char, MODBUS_VALUE_TEXT_SIZE> text{};
    logged_parse_modbus_tcp_value(reply, length, tag.read_function, tag.data_format, text);
    if (text[0] == '\0')
        return std::nullopt;  // a data format without a decoding gives no entry
    return bare_json_value(text.data());
}

alert_bit tcp_alert_bit(const alert_config& alert, std::span<const uint8_t> reply, long)
{
    FLOG(2, "Response valid\n");
    if (alert.data_type != 1 && alert.data_type != 2)
        return std::nullopt;
    return reply[9] & 1;
}

int modbus_tcp_stale_replies()
{
    return stale_replies;
}

long read_modbus_tcp_reply(int sock, std::span<uint8_t> reply, const modbus_tcp_expect& expect)
{
    constexpr long MBAP_AND_FUNCTION = 8;
    long have = 0;
    int skipped = 0;
    note_exchange_end(sock, false);
    for (;;) {
        long n = recv(sock, reply.data() + have, reply.size() - have, 0);
        if (n <= 0)
            return have > 0 ? have : n;
        have += n;
        while (have >= MBAP_AND_FUNCTION) {
            if (modbus_tcp_reply_matches(reply, have, expect)) {
                note_exchange_end(sock, skipped == 0 && have == modbus_tcp_frame_size(reply) &&
                                            have < static_cast<long>(reply.size()));
                return have;
            }
            FLOG(2,
                 "MODBUS TCP reply refused, it answers another request (trans id:%d, "
                 "f_code:%d, expected trans id:%d, f_code:%d)\n",
                 be16(&reply[0]), reply[7], expect.transaction_id, expect.function);
            ++stale_replies;
            if (++skipped > STALE_FRAMES_SKIPPED)
                return 0;
            long frame = modbus_tcp_frame_size(reply);
            if (frame >= have) {
                have = 0;  // the stale reply was all there was: wait for ours
                break;
            }
            std::memmove(reply.data(), reply.data() + frame,
                         static_cast<std::size_t>(have - frame));
            have -= frame;
        }
        if (have > 0)
            return have;  // too short to judge: invalid by its length
    }
}

const backend modbus_tcp_backend{
    .name = "Modbus TCP",
    .kind = plc_kind::modbus_tcp,
    .open = open_tcp_way,
    .close = close_tcp_way,
    .read_tag = read_tag,
    .read_alert = read_alert,
    .write_tag = write_tag,
    .write_kind = write_kind,
    .read_blocks = read_tcp_blocks,
};
