// The ferrox protocol over TCP: one request and one read per item, no retries (the
// connection's receive time-out bounds the wait).
#include <array>

#include "gateway/ferrox/ferrox.h"
#include "gateway/polling/backend.h"
#include "gateway/polling/codec_log.h"
#include "gateway/polling/exchange.h"
#include "gateway/polling/ferrox_values.h"
#include "platform/log/log.h"

namespace {

// On TCP the ferrox header sits behind a prefix, so the operand data starts later than on the
// serial line.
constexpr std::size_t FERROX_TCP_DATA = FERROX_TCP_PREFIX_SIZE + FERROX_HEADER_SIZE;

// Sends a built request, reads once and gives the reply length when it is valid and whole.
long exchange(int sock, std::span<const uint8_t> req, std::array<uint8_t, FERROX_REPLY_SIZE>& reply,
              int type_code, exchange_state& st)
{
    flog_bytes(4, req);
    drain_socket(sock);
    send_request(sock, req, sent_to::socket);
    long n = read_socket_once(sock, reply);
    if (n > 0) {
        FLOG(4, "response_data data:\n");
        flog_bytes(4, std::span(reply).first(static_cast<std::size_t>(n)));
    }
    if (!ferrox_tcp_response_is_valid(reply, n) ||
        !logged_ferrox_reply_is_whole(
            std::span<const uint8_t>(reply).subspan(FERROX_TCP_PREFIX_SIZE),
            n - static_cast<long>(FERROX_TCP_PREFIX_SIZE), type_code)) {
        note_exchange_end(sock, false);
        note_reply(st, n, false);
        log_tcp_reply_invalid();
        return -1;
    }
    note_reply(st, n, true);
    // A whole reply of exactly its announced length, from a receive with room to spare.
    note_exchange_end(sock, n < static_cast<long>(reply.size()));
    FLOG(2, "Response valid\n");
    return n;
}

std::span<const uint8_t> data_of(const std::array<uint8_t, FERROX_REPLY_SIZE>& reply, long n)
{
    // Needs an n that exchange accepted; one below FERROX_TCP_DATA would wrap in the subtraction.
    return std::span<const uint8_t>(reply).subspan(FERROX_TCP_DATA, n - FERROX_TCP_DATA);
}

tag_value read_tag(const plc_config& plc, exchange_state& st, int sock, int index)
{
    const tag_config& tag = *plc.tags[index];
    dump_tag(&tag);
    std::array<uint8_t, FERROX_READ_TCP_SIZE> req{};
    build_ferrox_tcp_read(req, tag.data_type, tag.address);
    FLOG(4, "Polling tag[%d], request data:\n", index);
    std::array<uint8_t, FERROX_REPLY_SIZE> reply{};
    long n = exchange(sock, req, reply, tag.data_type, st);
    if (n < 0)
        return exchange_failure(st);
    return ferrox_entry_value(tag.data_type, data_of(reply, n), false, &tag.value);
}

alert_bit read_alert(const plc_config& plc, exchange_state& st, int sock, int index)
{
    const alert_config& alert = *plc.alarm_tags[index];
    dump_alert(&alert);
    std::array<uint8_t, FERROX_READ_TCP_SIZE> req{};
    build_ferrox_tcp_read(req, alert.data_type, alert.address);
    FLOG(4, "Polling alert[%d], request data:\n", index);
    std::array<uint8_t, FERROX_REPLY_SIZE> reply{};
    // Alerts share exchange with tags, so their outcomes go into the same health notes in st.
    long n = exchange(sock, req, reply, alert.data_type, st);
    if (n < 0)
        return std::nullopt;
    return ferrox_alert_bit(alert.data_type, data_of(reply, n));
}

// A tag type without a write form is refused outright: nothing is sent.
bool write_tag(const plc_config& plc, int sock, int index, const char* value)
{
    const tag_config& tag = *plc.tags[index];
    const ferrox_write_target to{tag.data_type, tag.address, text_or_empty(tag.name)};
    std::array<uint8_t, FERROX_LONG_WRITE_TCP_SIZE> req{};  // the longer of the two forms
    std::span<uint8_t> sent = req;
    log_ferrox_write_request(to, value);
    ferrox_write_refusal refusal;
    if (tag.data_type < 4) {
        auto s = std::span<uint8_t, FERROX_SHORT_WRITE_TCP_SIZE>(req.data(),
                                                                 FERROX_SHORT_WRITE_TCP_SIZE);
        refusal = build_ferrox_tcp_short_write(s, to, value);
        sent = s;
    } else {
        refusal = build_ferrox_tcp_long_write(req, to, value);
    }
    if (refusal != ferrox_write_refusal::none) {
        log_ferrox_write_refusal(to, refusal);
        note_write_failure("no request form");
        return false;
    }
    drain_socket(sock);
    send_request(sock, sent, sent_to::socket);
    FLOG(4, "writing tag[%d], request data:\n", index);
    flog_bytes(4, sent);
    std::array<uint8_t, FERROX_REPLY_SIZE> reply{};
    long n = read_socket_once(sock, reply);
    if (n > 0) {
        FLOG(4, "response_data data:\n");
        flog_bytes(4, std::span(reply).first(static_cast<std::size_t>(n)));
    }
    if (ferrox_tcp_response_is_valid(reply, n))
        return true;
    note_write_failure(n > 0 ? "bad reply" : "timeout");
    return false;
}

// The data type alone decides; the unnamed PLC parameter is there to match the function pointer in
// backend.
number_kind write_kind(const plc_config&, const tag_config& tag)
{
    return ferrox_write_kind(tag.data_type);
}

}  // namespace

const backend ferrox_tcp_backend{
    .name = "ferrox TCP",
    .kind = plc_kind::ferrox_tcp,
    .open = open_tcp_way,
    .close = close_tcp_way,
    .read_tag = read_tag,
    .read_alert = read_alert,
    .write_tag = write_tag,
    .write_kind = write_kind,
};
