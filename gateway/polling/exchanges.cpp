/*
 * Reads single tags and alerts from PLCs that speak Modbus or ferrox, over TCP or a serial line.
 * Each reader builds a request, clears old input, sends, receives, checks the reply and only then
 * decodes it into an entry value or an alert bit; an empty result means that the item gives no
 * entry this time. The TCP readers send once, while the serial ones repeat up to poll_retry times
 * and let the line fall silent after each failure. Replies are told apart by Modbus TCP's
 * transaction id, function and byte count; the other three kinds rely on old input being cleared
 * before the send.
 */
#include "gateway/polling/exchanges.h"

#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "gateway/core/log.h"
#include "gateway/ferrox/ferrox.h"
#include "gateway/modbus/modbus.h"
#include "gateway/polling/defaults.h"
#include "gateway/polling/payload.h"

namespace {

// Prints in decimal, so 0x0A shows as 10. The early return saves the loop over the bytes when the
// level is not logged.
void dump_bytes(int threshold, std::span<const uint8_t> bytes)
{
    if (verbosity <= threshold)
        return;
    for (uint8_t b : bytes)
        ferrox_log_write(" %d", b);
    ferrox_log_write("\n\n");
}

// All N bytes go out, so the array must have exactly the size of the request: a larger one would
// send its unused tail as well.
template <std::size_t N>
long send_request(int fd, const std::array<uint8_t, N>& req, const char* written_msg)
{
    long n = write(fd, req.data(), req.size());
    FLOG(2, written_msg, static_cast<int>(n));
    return n;
}

constexpr const char* SOCKET_WRITTEN = "[%d] chars written to server socket\n";
constexpr const char* SERIAL_WRITTEN = "[%d] chars written to serial device\n";
constexpr const char* TCP_INVALID = "No or invalid TCP response\n";
constexpr const char* SERIAL_INVALID = "Invalid or no response\n";

// The result is recv's own: 0 when the peer has closed, -1 on an error or time-out. It must be
// checked before it serves as a length.
long read_socket_once(int sock, std::span<uint8_t> reply)
{
    long n = recv(sock, reply.data(), reply.size(), 0);
    FLOG(2, "server response length : [n=%d]\n", static_cast<int>(n));
    return n;
}

// The value of a valid ferrox reply's data bytes as the entry value of the poller kind.
tag_value ferrox_entry_value(int type_code, std::span<const uint8_t> data, bool quoted)
{
    // Comes back empty for a type code it cannot decode, which must be caught before the value is
    // logged or turned into text.
    auto value = decode_ferrox_value(type_code, data);
    if (!value)
        return std::nullopt;  // an operand type without a decoding gives no entry
    log_ferrox_value(*value);
    // Room for the widest text: a float near 3.4e38 takes 47 characters in fixed notation,
    // and a cut text would still read as a number, only a wrong one.
    std::array<char, FERROX_VALUE_TEXT_SIZE> text{};
    ferrox_value_text(*value, text);
    return quoted ? quoted_json_value(text.data()) : bare_json_value(text.data());
}

// Only a FERROX_MB operand is read as an alert, from the lowest bit of its first data byte: 0x01
// gives 1, 0x00 gives 0. Other types give no result, even after a valid exchange.
alert_bit ferrox_alert_bit(int type_code, std::span<const uint8_t> data)
{
    if (type_code != FERROX_MB || data.empty())
        return std::nullopt;
    return data[0] & 1;
}

// Bits are packed eight to a byte and rounded up, so 10 coils take (10 + 7) / 8 = 2 bytes;
// registers take two bytes each, so 2 registers take 4. The -1 for other functions tells
// reply_matches to leave the count unchecked.
int expected_byte_count(int function, int quantity)
{
    if (function == 1 || function == 2)
        return (quantity + 7) / 8;
    if (function == 3 || function == 4)
        return 2 * quantity;
    return -1;
}

// Modbus TCP fields arrive high byte first: 0x01 followed by 0x2C gives 300. The caller must make
// sure that two bytes are there.
uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Pairs an operand type with the smallest data block its value can be decoded from.
struct ferrox_type_width {
    int type_code;
    long bytes;  // data bytes the value is decoded from
};

// A type missing here gets width 0, and ferrox_reply_is_whole then accepts a data block of any
// size for it. A newly decoded type therefore needs its row as well.
constexpr std::array<ferrox_type_width, 5> ferrox_type_widths{
    {{FERROX_MB, 1}, {FERROX_MI, 2}, {FERROX_ML, 4}, {FERROX_MF, 4}, {FERROX_DW, 4}}};

constexpr long FERROX_TRAILER_SIZE = 3;  // data checksum and footer behind the data block

long ferrox_type_width_of(int type_code)
{
    for (const auto& w : ferrox_type_widths)
        if (w.type_code == type_code)
            return w.bytes;
    return 0;  // no decoding: nothing is read from the data block
}

}  // namespace

// `frame` must start at the ferrox header, so the TCP caller cuts its prefix off first and lowers
// the length to match. The check compares the size the header announces with what arrived, and
// that size with what the type needs.
bool ferrox_reply_is_whole(std::span<const uint8_t> frame, long length, int type_code)
{
    constexpr long header = static_cast<long>(FERROX_HEADER_SIZE);
    // Comes before the block size is read, since those bytes only count once a whole header is in.
    // A negative length from a failed read ends here too.
    if (length < header || static_cast<std::size_t>(length) > frame.size())
        return false;
    // The size is stored low byte first, unlike the Modbus fields: 0x2C followed by 0x01 is 300.
    long block = frame[20] | frame[21] << 8;
    // The length must fit exactly, so both a cut reply and one with extra bytes are refused. For
    // FERROX_MF the block must also hold at least 4 bytes; with a block of 2, the decoder would
    // run on into the trailer.
    if (length == header + block + FERROX_TRAILER_SIZE && block >= ferrox_type_width_of(type_code))
        return true;
    FLOG(2, "ferrox reply refused, %d bytes do not hold the announced %d-byte data block\n",
         static_cast<int>(length), static_cast<int>(block));
    return false;
}

// ---- Line hygiene ----

int flush_serial_input(int fd)
{
    // Drops input that was received but not yet read; output still on its way is left alone.
    tcflush(fd, TCIFLUSH);
    // A pty (and some USB adapters) may still hand out bytes that were queued before the
    // flush: drain them too. The descriptor is non-blocking.
    int dropped = 0;
    std::array<uint8_t, 128> junk{};
    // Stops after 64 reads of 128 bytes, 8192 in all, so a device that never stops sending cannot
    // hold the caller.
    for (int i = 0; i < SERIAL_FLUSH_READS; ++i) {
        long n = read(fd, junk.data(), junk.size());
        if (n <= 0)
            break;
        dropped += static_cast<int>(n);
    }
    if (dropped > 0)
        FLOG(2, "dropped %d stale bytes from the serial line\n", dropped);
    return dropped;
}

// Discards input until the line has been silent for 100 ms, and starts no new wait once 1000 ms
// have passed. A single late burst thus costs about 100 ms after its last byte. As the limit is
// tested before each wait, a chattering line can take up to about 1100 ms. The steady clock keeps
// changes of the system time out of this.
int settle_serial_line(int fd)
{
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(LINE_SETTLE_LIMIT_MS);
    int dropped = 0;
    std::array<uint8_t, 128> junk{};
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // 0 means that the silence lasted; -1 is a failed or interrupted wait and ends the
        // settling as well.
        if (poll(&p, 1, LINE_QUIET_MS) <= 0)
            break;  // quiet for long enough
        long n = read(fd, junk.data(), junk.size());
        if (n <= 0)
            break;  // nothing readable after all, or the line is gone
        dropped += static_cast<int>(n);
    }
    if (dropped > 0)
        FLOG(2, "dropped %d late bytes from the serial line\n", dropped);
    return dropped;
}

// Clears late replies before a new request. MSG_DONTWAIT makes an empty queue return at once
// instead of waiting for the receive time-out, and the loop ends after 16384 bytes at the latest.
int drain_socket(int sock)
{
    int dropped = 0;
    std::array<uint8_t, 256> junk{};
    for (int i = 0; i < SERIAL_FLUSH_READS; ++i) {
        long n = recv(sock, junk.data(), junk.size(), MSG_DONTWAIT);
        if (n <= 0)
            break;
        dropped += static_cast<int>(n);
    }
    if (dropped > 0)
        FLOG(2, "dropped %d stale bytes from the PLC connection\n", dropped);
    return dropped;
}

// Taken from the finished request, so what is expected cannot differ from what is sent. Bytes 0
// and 1 hold the transaction id, byte 7 the function and bytes 10 and 11 the quantity: function 3
// with quantity 2 expects a byte count of 4.
modbus_tcp_expect modbus_tcp_expect_for(std::span<const uint8_t, 12> request)
{
    modbus_tcp_expect e;
    e.transaction_id = be16(&request[0]);
    e.function = request[7];
    e.byte_count = expected_byte_count(request[7], be16(&request[10]));
    return e;
}

// Needs at least 8 bytes in `r`, which the caller's loop ensures. An exception carries the
// function with its top bit set, so 0x83 answers function 3; it matches here and is left to the
// later validity check.
static bool reply_matches(std::span<const uint8_t> r, long have, const modbus_tcp_expect& e)
{
    if (be16(&r[0]) != e.transaction_id)
        return false;
    if (r[7] == (e.function | 0x80))
        return true;  // the PLC's exception to this very request
    if (r[7] != e.function)
        return false;
    // The byte count is compared only once byte 8 has arrived; with just 8 bytes, the id and the
    // function decide.
    return have < 9 || e.byte_count < 0 || r[8] == e.byte_count;
}

// Gives the bytes held once a reply matches, recv's 0 or -1 when nothing came, and 0 after too
// many foreign replies. Each receive has its own time-out, so passing over late replies can make
// the whole call last longer than one.
long read_modbus_tcp_reply(int sock, std::span<uint8_t> reply, const modbus_tcp_expect& expect)
{
    constexpr long MBAP_AND_FUNCTION = 8;
    long have = 0;
    int skipped = 0;
    for (;;) {
        long n = recv(sock, reply.data() + have, reply.size() - have, 0);
        if (n <= 0)
            return have > 0 ? have : n;
        have += n;
        // One receive can bring several frames, so the loop judges the front one, removes it if it
        // is stale and looks again.
        while (have >= MBAP_AND_FUNCTION) {
            if (reply_matches(reply, have, expect))
                return have;
            FLOG(2,
                 "MODBUS TCP reply refused, it answers another request (trans id:%d, "
                 "f_code:%d, expected trans id:%d, f_code:%d)\n",
                 be16(&reply[0]), reply[7], expect.transaction_id, expect.function);
            // The count covers the whole call, not one receive: four stale frames are passed over
            // and the fifth gives up.
            if (++skipped > STALE_FRAMES_SKIPPED)
                return 0;
            // The length field counts what follows it, and 6 bytes come up to its end: a
            // one-register reply has 5 there and is 11 bytes long.
            long frame = 6 + be16(&reply[4]);
            if (frame >= have) {
                have = 0;  // the stale reply was all there was: wait for ours
                break;
            }
            // Brings the next frame to the front, where the checks expect it: with 30 bytes held
            // and 11 stale, 19 move down. Those ranges overlap, hence memmove.
            std::memmove(reply.data(), reply.data() + frame, have - frame);
            have -= frame;
        }
        if (have > 0)
            return have;  // too short to judge: invalid by its length
    }
}

// ---- MODBUS TCP device thread ----

tag_value modbus_tcp_read_tag(plc_config& plc, int sock, int index)
{
    std::array<uint8_t, MODBUS_TCP_READ_SIZE> req{};
    FLOG(4, "Polling modbus tag[%d]\n", index);
    if (!build_modbus_tcp_tag_request(req, plc, index)) {
        FLOG(2, TCP_INVALID);  // no read function: nothing to ask the PLC
        return std::nullopt;
    }
    // Must come right before the send: whatever is queued at this point was there before the
    // request and cannot be its answer.
    drain_socket(sock);
    send_request(sock, req, SOCKET_WRITTEN);
    std::array<uint8_t, MODBUS_TCP_TAG_REPLY_SIZE> reply{};
    long n = read_modbus_tcp_reply(sock, reply, modbus_tcp_expect_for(req));
    FLOG(2, "server response length : [n=%d]\n", static_cast<int>(n));
    if (!modbus_tcp_response_is_valid(n)) {
        FLOG(2, TCP_INVALID);
        return std::nullopt;
    }
    FLOG(2, "Modbus response valid\n");
    std::array<char, MODBUS_VALUE_TEXT_SIZE> text{};
    parse_modbus_tcp_value(reply, n, *plc.tags[index], text);
    // `text` starts out zeroed, so it also reads as empty when the parser writes nothing.
    if (text[0] == '\0')
        return std::nullopt;  // a data format without a decoding gives no entry
    return bare_json_value(text.data());
}

// Asks for the alert and gives its state as one bit. The type is tested only after the exchange,
// so an alert of another type is still polled and then gives no result.
alert_bit modbus_tcp_read_alert(plc_config& plc, int sock, int index)
{
    std::array<uint8_t, MODBUS_TCP_READ_SIZE> req{};
    build_modbus_tcp_alert_request(req, plc, index);
    FLOG(4, "going to poll MODBUS\n");
    FLOG(4, "Polling alert[%d], request data:\n", index);
    drain_socket(sock);
    send_request(sock, req, SOCKET_WRITTEN);
    std::array<uint8_t, MODBUS_TCP_REPLY_SIZE> reply{};
    long n = read_modbus_tcp_reply(sock, reply, modbus_tcp_expect_for(req));
    FLOG(2, "server response length : [n=%d]\n", static_cast<int>(n));
    if (n > 0) {
        FLOG(4, "response_data data:\n");
        dump_bytes(4, std::span(reply).first(n));
    }
    if (!modbus_tcp_response_is_valid(n)) {
        FLOG(2, TCP_INVALID);
        return std::nullopt;
    }
    FLOG(2, "Response valid\n");
    int type = plc.alarm_tags[index]->data_type;
    if (type != 1 && type != 2)
        return std::nullopt;
    // The function and byte count follow the 7-byte MBAP header, which puts the first data byte at
    // index 9. Modbus keeps the first requested bit lowest.
    return reply[9] & 1;
}

// ---- TCP device thread (ferrox over TCP) ----

namespace {
// Sends a built 39-byte request, reads once and gives the reply length when it is valid.
long ferrox_tcp_exchange(int sock, const std::array<uint8_t, FERROX_READ_TCP_SIZE>& req,
                         std::array<uint8_t, FERROX_REPLY_SIZE>& reply, int type_code)
{
    dump_bytes(4, req);
    drain_socket(sock);
    send_request(sock, req, SOCKET_WRITTEN);
    // One receive takes the reply, and the whole-frame check below decides whether it is complete.
    long n = read_socket_once(sock, reply);
    if (n > 0) {
        FLOG(4, "response_data data:\n");
        dump_bytes(4, std::span(reply).first(n));
    }
    // The whole-frame check counts from the ferrox header, so both the span and the length leave
    // out the TCP prefix. Leaving it in one of them would read the block size from the wrong
    // place.
    if (!ferrox_tcp_response_is_valid(reply, n) ||
        !ferrox_reply_is_whole(std::span<const uint8_t>(reply).subspan(FERROX_TCP_PREFIX_SIZE),
                               n - static_cast<long>(FERROX_TCP_PREFIX_SIZE), type_code)) {
        FLOG(2, TCP_INVALID);
        return -1;
    }
    FLOG(2, "Response valid\n");
    return n;
}

// Where the data block starts in a TCP reply: behind the TCP prefix and the ferrox header.
constexpr std::size_t FERROX_TCP_DATA = FERROX_TCP_PREFIX_SIZE + FERROX_HEADER_SIZE;
}  // namespace

tag_value ferrox_tcp_read_tag(plc_config& plc, int sock, int index)
{
    std::array<uint8_t, FERROX_READ_TCP_SIZE> req{};
    build_ferrox_tcp_tag_request(req, plc, index);
    FLOG(4, "Polling tag[%d], request data:\n", index);
    std::array<uint8_t, FERROX_REPLY_SIZE> reply{};
    long n = ferrox_tcp_exchange(sock, req, reply, plc.tags[index]->data_type);
    if (n < 0)
        return std::nullopt;
    // A valid reply is longer than FERROX_TCP_DATA, so the unsigned subtraction cannot wrap. The
    // span runs to the end of the reply and so includes the 3 trailer bytes: a 4-byte block gives
    // 7 bytes.
    auto data = std::span<const uint8_t>(reply).subspan(FERROX_TCP_DATA, n - FERROX_TCP_DATA);
    // ferrox over TCP enters its values bare, while ferrox over serial passes true and gets them
    // quoted. Changing the flag changes the payload.
    return ferrox_entry_value(plc.tags[index]->data_type, data, false);
}

alert_bit ferrox_tcp_read_alert(plc_config& plc, int sock, int index)
{
    std::array<uint8_t, FERROX_READ_TCP_SIZE> req{};
    build_ferrox_tcp_alert_request(req, plc, index);
    FLOG(4, "Polling alert[%d], request data:\n", index);
    std::array<uint8_t, FERROX_REPLY_SIZE> reply{};
    long n = ferrox_tcp_exchange(sock, req, reply, plc.alarm_tags[index]->data_type);
    if (n < 0)
        return std::nullopt;
    auto data = std::span<const uint8_t>(reply).subspan(FERROX_TCP_DATA, n - FERROX_TCP_DATA);
    return ferrox_alert_bit(plc.alarm_tags[index]->data_type, data);
}

// ---- MODBUS serial device thread (RTU) ----

namespace {
// Up to poll_retry attempts; the length of the first reply that passes the CRC, or -1.
long modbus_rtu_exchange(plc_config& plc, int fd, const std::array<uint8_t, 8>& req,
                         std::array<uint8_t, MODBUS_RTU_REPLY_SIZE>& reply, std::string_view format,
                         const char* attempt_msg)
{
    // Attempts count from 1 for the log. With poll_retry below 1 nothing is sent and the call ends
    // as invalid.
    for (int attempt = 1; attempt <= plc.poll_retry; ++attempt) {
        flush_serial_input(fd);  // a late reply must not pass for this request's
        send_request(fd, req, SERIAL_WRITTEN);
        FLOG(2, attempt_msg, attempt, plc.poll_retry);
        // Clears the previous attempt, so its bytes cannot fill up a shorter reply.
        reply.fill(0);
        long n = read_modbus_plc_response(fd, reply, plc, format);
        if (modbus_rtu_response_is_valid(reply, n))
            return n;
        settle_serial_line(fd);  // a reply still on its way belongs to this request
    }
    FLOG(2, SERIAL_INVALID);
    return -1;
}
}  // namespace

tag_value modbus_rtu_read_tag(plc_config& plc, int fd, int index)
{
    FLOG(4, "Polling tag[%d]\n", index);
    std::array<uint8_t, MODBUS_RTU_READ_SIZE> req{};
    const tag_config& tag = *plc.tags[index];
    if (!build_modbus_rtu_tag_request(req, plc, index)) {
        FLOG(2, SERIAL_INVALID);  // no read function: nothing to ask the PLC
        return std::nullopt;
    }
    std::array<uint8_t, MODBUS_RTU_REPLY_SIZE> reply{};
    // The string made by value_or lives until this call returns, so the view of it is good for the
    // exchange but must not be kept.
    long n = modbus_rtu_exchange(plc, fd, req, reply, tag.data_format.value_or(""),
                                 "Reading values from PLC serial [%d of %d attempts]\n");
    if (n < 0)
        return std::nullopt;
    FLOG(2, "Response valid\n");
    FLOG(2, "tag_id:[%s]\n", tag.tag_id ? tag.tag_id->c_str() : "");
    std::array<char, MODBUS_VALUE_TEXT_SIZE> text{};
    parse_modbus_rtu_value(reply, n, tag, text);
    if (text[0] == '\0')
        return std::nullopt;  // a data format without a decoding gives no entry
    return bare_json_value(text.data());
}

alert_bit modbus_rtu_read_alert(plc_config& plc, int fd, int index)
{
    FLOG(4, "Polling alert[%d]\n", index);
    std::array<uint8_t, MODBUS_RTU_READ_SIZE> req{};
    build_modbus_rtu_alert_request(req, plc, index);
    std::array<uint8_t, MODBUS_RTU_REPLY_SIZE> reply{};
    // The tag reader passes the tag's own format; here a fixed "8bit_int" is given to the reply
    // reader.
    long n = modbus_rtu_exchange(plc, fd, req, reply, "8bit_int",
                                 "Reading alarm values from PLC serial [%d of %d attempts]\n");
    if (n < 0)
        return std::nullopt;
    FLOG(2, "Response valid\n");
    int type = plc.alarm_tags[index]->data_type;
    if (type != 1 && type != 2)
        return std::nullopt;
    // An RTU reply has no MBAP header: the device address, function and byte count come first, so
    // the data starts at index 3 and not at 9 as over TCP.
    return reply[3] & 1;
}

// ---- serial device thread (ferrox over serial) ----

namespace {
// Repeats the request until a reply passes both the protocol check and the whole-frame check, and
// gives its length, or -1 when the attempts run out. The request is dumped once, before the loop,
// as it is the same for each attempt.
long ferrox_serial_exchange(plc_config& plc, int fd,
                            const std::array<uint8_t, FERROX_READ_SERIAL_SIZE>& req,
                            std::array<uint8_t, FERROX_REPLY_SIZE>& reply, int type_code)
{
    FLOG(2, "request data:\n");
    dump_bytes(2, req);
    for (int attempt = 1; attempt <= plc.poll_retry; ++attempt) {
        flush_serial_input(fd);  // a late reply must not pass for this request's
        send_request(fd, req, SERIAL_WRITTEN);
        FLOG(2, "Reading values from PLC serial [%d of %d attempts]\n", attempt, plc.poll_retry);
        reply.fill(0);
        long n = read_plc_response(fd, reply, plc, type_code);
        // No prefix is cut here, as a serial reply starts with the ferrox header itself.
        if (ferrox_serial_response_is_valid(reply, n) && ferrox_reply_is_whole(reply, n, type_code))
            return n;
        settle_serial_line(fd);  // a reply still on its way belongs to this request
    }
    FLOG(2, SERIAL_INVALID);
    return -1;
}
}  // namespace

tag_value ferrox_serial_read_tag(plc_config& plc, int fd, int index)
{
    FLOG(4, "Polling tag[%d]\n", index);
    std::array<uint8_t, FERROX_READ_SERIAL_SIZE> req{};
    build_ferrox_serial_tag_request(req, plc, index);
    const tag_config& tag = *plc.tags[index];
    std::array<uint8_t, FERROX_REPLY_SIZE> reply{};
    long n = ferrox_serial_exchange(plc, fd, req, reply, tag.data_type);
    if (n < 0)
        return std::nullopt;
    FLOG(2, "Serial Response valid\n");
    FLOG(2, "tag_id:[%s]\n", tag.tag_id ? tag.tag_id->c_str() : "");
    // Starts right behind the header. The exchange has made sure that the block holds the bytes
    // this type needs, so the decoder does not reach the trailer that ends the span.
    auto data = std::span<const uint8_t>(reply).subspan(FERROX_HEADER_SIZE, n - FERROX_HEADER_SIZE);
    return ferrox_entry_value(tag.data_type, data, true);
}

// Uses the same exchange and checks as the tag reader, then keeps only the lowest data bit. An
// alert whose type is not FERROX_MB is still polled and gives no result.
alert_bit ferrox_serial_read_alert(plc_config& plc, int fd, int index)
{
    FLOG(4, "Polling alert[%d]\n", index);
    std::array<uint8_t, FERROX_READ_SERIAL_SIZE> req{};
    build_ferrox_serial_alert_request(req, plc, index);
    const alert_config& alert = *plc.alarm_tags[index];
    std::array<uint8_t, FERROX_REPLY_SIZE> reply{};
    long n = ferrox_serial_exchange(plc, fd, req, reply, alert.data_type);
    if (n < 0)
        return std::nullopt;
    FLOG(2, "Response valid\n");
    auto data = std::span<const uint8_t>(reply).subspan(FERROX_HEADER_SIZE, n - FERROX_HEADER_SIZE);
    return ferrox_alert_bit(alert.data_type, data);
}
