// Writes one tag value to its PLC by the PLC's protocol and transport. The outcome is
// only logged: the cloud gets no answer to a write request.
#include <unistd.h>

#include <array>
#include <cstring>
#include <span>

#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"
#include "gateway/core/log.h"
#include "gateway/ferrox/ferrox.h"
#include "gateway/modbus/modbus.h"
#include "gateway/polling/transport.h"

namespace {

using request_buffer = std::array<uint8_t, FERROX_LONG_WRITE_TCP_SIZE>;  // the longest request
using reply_buffer = std::array<uint8_t, cloud_defaults::reply_buffer_size>;

// A missing option compares false, the same as a different word, so callers need no separate test
// for an unset setting.
bool is(const opt_text& t, const char* word)
{
    return t && *t == word;
}

// Prints the bytes as decimal numbers. The count is unsigned, so callers pass a read result only
// after checking that it is above zero; a -1 converted to size_t would run far past the buffer.
void log_bytes(const uint8_t* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        FLOG(4, " %d", bytes[i]);
    FLOG(4, "\n\n");
}

void read_tcp_reply(int fd)
{
    reply_buffer reply{};
    // A single read takes whatever has arrived, up to the buffer size. The bytes are only logged
    // and never checked, so a TCP write is not repeated on a bad reply, unlike a serial one.
    ssize_t n = read(fd, reply.data(), reply.size());
    FLOG(2, "server response length : [n=%d]\n", int(n));
    if (n > 0) {
        FLOG(4, "response_data data:\n");
        log_bytes(reply.data(), size_t(n));
    }
}

// The Modbus TCP request for the tag, or 0 bytes for a function without a request form.
size_t build_modbus_tcp(request_buffer& buf, const plc_config& plc, int k, const char* text)
{
    // The function number picks the request form: below 7 gives the single write, 15 and 16 the
    // long one, and anything else, such as 8, yields 0. A builder that returns false also yields
    // 0, so the caller has one value to test.
    int fn = plc.tags[k]->write_function;
    if (fn < 7)
        return build_modbus_tcp_single_write(std::span<uint8_t, MODBUS_TCP_SINGLE_WRITE_SIZE>(
                                                 buf.data(), MODBUS_TCP_SINGLE_WRITE_SIZE),
                                             plc, k, text)
                   ? MODBUS_TCP_SINGLE_WRITE_SIZE
                   : 0;
    if (fn == 15 || fn == 16) {
        FLOG(4, "Form long TCP write request (15/16)\n");
        return build_modbus_tcp_long_write(std::span<uint8_t, MODBUS_TCP_LONG_WRITE_SIZE>(
                                               buf.data(), MODBUS_TCP_LONG_WRITE_SIZE),
                                           plc, k, text)
                   ? MODBUS_TCP_LONG_WRITE_SIZE
                   : 0;
    }
    return 0;
}

// Data types below 4 use the short request and all others the long one. The return value is the
// number of bytes to send, which can be less than the buffer holds, or 0 when the builder refuses
// the tag.
size_t build_ferrox_tcp(request_buffer& buf, const plc_config& plc, int k, const char* text)
{
    if (plc.tags[k]->data_type < 4)
        return build_ferrox_tcp_short_write(std::span<uint8_t, FERROX_SHORT_WRITE_TCP_SIZE>(
                                                buf.data(), FERROX_SHORT_WRITE_TCP_SIZE),
                                            plc, k, text)
                   ? FERROX_SHORT_WRITE_TCP_SIZE
                   : 0;
    return build_ferrox_tcp_long_write(
               std::span<uint8_t, FERROX_LONG_WRITE_TCP_SIZE>(buf.data(), buf.size()), plc, k, text)
               ? FERROX_LONG_WRITE_TCP_SIZE
               : 0;
}

// Makes one connection per write: connect, build, send, read one reply, close. The descriptor is
// local to this call, so nothing here touches the connection state in plc.shared.
void write_over_tcp(plc_config& plc, int k, const char* text, bool modbus)
{
    FLOG(2, modbus ? "Writing tag value via MODBUS TCP\n" : "Writing tag value via TCP\n");
    int fd = connect_to_plc(plc.port, plc.ip_address ? plc.ip_address->c_str() : "", plc.timeout);
    // No descriptor exists yet at this point, so returning early leaves nothing to close.
    if (fd == -1)
        return;
    FLOG(2, "TCP connection to PLC made successfully\n");
    request_buffer req{};
    size_t len = modbus ? build_modbus_tcp(req, plc, k, text) : build_ferrox_tcp(req, plc, k, text);
    // A ferrox tag type without a write form is refused outright: nothing is sent.
    if (len > 0 || modbus) {
        ssize_t written = len > 0 ? write(fd, req.data(), len) : 0;
        FLOG(2, "[%d] chars written to server socket\n", int(written));
        FLOG(4, "writing tag[%d], request data:\n", k);
        // The dump covers the whole zero-filled buffer rather than len bytes, so a short request
        // appears with trailing zeros that were not sent.
        if (!modbus)
            log_bytes(req.data(), req.size());
        read_tcp_reply(fd);
    }
    FLOG(2, "closing TCP connection to PLC\n");
    close(fd);
}

// One serial request sent up to poll_retry times until a valid reply comes.
struct serial_path {
    const char* intro;
    bool ferrox;  // logs the request bytes before each read
    // Returns the request length, or 0 when there is no request to send. Through the last argument
    // it also sets the log format for the write result, which must hold exactly one %d because
    // serial_attempts passes it one int.
    size_t (*build)(request_buffer&, const plc_config&, int, const char*, const char**);
    // A positive result is taken as the number of reply bytes.
    int (*read_reply)(int, std::span<uint8_t, 100>, const plc_config&);
    // Gets the whole reply buffer plus the count from read_reply, even when that count is zero or
    // negative, so this check also decides what a failed read means.
    bool (*valid)(std::span<const uint8_t>, long);
};

// Chooses between two forms only: functions below 7 go to the single write and all from 7 up to
// the long write. The log format is set before the builder runs, so it is valid even when the
// length comes back as 0.
size_t build_modbus_rtu(request_buffer& buf, const plc_config& plc, int k, const char* text,
                        const char** sent_msg)
{
    if (plc.tags[k]->write_function < 7) {
        *sent_msg = "[%d] chars written to serial device\n";
        return build_modbus_rtu_single_write(std::span<uint8_t, MODBUS_RTU_SINGLE_WRITE_SIZE>(
                                                 buf.data(), MODBUS_RTU_SINGLE_WRITE_SIZE),
                                             plc, k, text)
                   ? MODBUS_RTU_SINGLE_WRITE_SIZE
                   : 0;
    }
    *sent_msg = "Long serial write [%d] chars written to serial device\n";
    return build_modbus_rtu_long_write(std::span<uint8_t, MODBUS_RTU_LONG_WRITE_SIZE>(
                                           buf.data(), MODBUS_RTU_LONG_WRITE_SIZE),
                                       plc, k, text)
               ? MODBUS_RTU_LONG_WRITE_SIZE
               : 0;
}

// Splits at data type 4 like build_ferrox_tcp, but with the serial request sizes.
size_t build_ferrox_serial(request_buffer& buf, const plc_config& plc, int k, const char* text,
                           const char** sent_msg)
{
    *sent_msg = "[%d] chars written to serial device\n";
    if (plc.tags[k]->data_type < 4)
        return build_ferrox_serial_short_write(std::span<uint8_t, FERROX_SHORT_WRITE_SERIAL_SIZE>(
                                                   buf.data(), FERROX_SHORT_WRITE_SERIAL_SIZE),
                                               plc, k, text)
                   ? FERROX_SHORT_WRITE_SERIAL_SIZE
                   : 0;
    return build_ferrox_serial_long_write(std::span<uint8_t, FERROX_LONG_WRITE_SERIAL_SIZE>(
                                              buf.data(), FERROX_LONG_WRITE_SERIAL_SIZE),
                                          plc, k, text)
               ? FERROX_LONG_WRITE_SERIAL_SIZE
               : 0;
}

// The entries follow the field order of serial_path. The builder, reader and validity check must
// belong to the same protocol, since serial_attempts combines them blindly.
const serial_path modbus_rtu_path{"Writing serial tag value via MODBUS serial\n", false,
                                  build_modbus_rtu, read_modbus_write_response,
                                  modbus_rtu_response_is_valid};
const serial_path ferrox_serial_path{"Writing tag value via serial\n", true, build_ferrox_serial,
                                     read_plc_write_response, ferrox_serial_response_is_valid};

// Expects the caller to hold the serial lockfile, because it writes to and reads from the shared
// port. The request is built once and resent unchanged on each attempt.
void serial_attempts(plc_config& plc, int k, const char* text, const serial_path& path)
{
    FLOG(2, "%s", path.intro);
    request_buffer req{};
    const char* sent_msg = "";
    size_t len = path.build(req, plc, k, text, &sent_msg);
    if (len == 0)
        return;  // no request form for this tag: never send something else instead
    // With poll_retry 3 the request goes out at most three times, and a valid first reply ends it
    // after one. A poll_retry of 0 or less sends nothing.
    for (int n = 1; n <= plc.poll_retry; ++n) {
        // The poller may have re-opened the port between cycles: use what is there now.
        int fd = plc.shared.serial_fd;
        ssize_t written = write(fd, req.data(), len);
        FLOG(2, sent_msg, int(written));
        if (path.ferrox) {
            FLOG(4, "writing tag[%d], request data:\n", k);
            log_bytes(req.data(), req.size());
        }
        FLOG(2, "Reading values from PLC serial [%d of %d attempts]\n", n, plc.poll_retry);
        // A fresh zeroed buffer for each attempt keeps bytes of an earlier reply from being judged
        // as part of this one.
        reply_buffer reply{};
        // The span has a fixed extent of 100, so this compiles only while reply_buffer_size is
        // exactly 100.
        int got = path.read_reply(fd, std::span<uint8_t, 100>(reply), plc);
        if (got > 0) {
            FLOG(4, "response_data data:\n");
            log_bytes(reply.data(), size_t(got));
        }
        if (!path.ferrox && len == MODBUS_RTU_SINGLE_WRITE_SIZE)
            FLOG(4, "Going to check the write response validity\n");
        if (path.valid(reply, got))
            return;
    }
}

void write_over_serial(plc_config& plc, int k, const char* text, bool modbus)
{
    // The string must live until remove_lockfile, because lock_path points into it. Without a
    // configured device the path is null.
    std::string lock = plc.serial_device ? lockfile_path(*plc.serial_device) : std::string();
    const char* lock_path = plc.serial_device ? lock.c_str() : nullptr;
    // Only a return of 1 ends the wait and there is no retry limit, so the calling thread stays
    // here for as long as the lock is held elsewhere.
    while (create_lockfile(lock_path) != 1) {
        FLOG(4, "Serial device busy, going to retry\n");
        usleep(cloud_defaults::lock_retry_ms * 1000);
    }
    FLOG(4, "Serial device is free, lockfile acquired\n");
    serial_attempts(plc, k, text, modbus ? modbus_rtu_path : ferrox_serial_path);
    // Every return inside serial_attempts leads back here. A new early exit between taking the
    // lock and this line would leave the lockfile behind.
    remove_lockfile(lock_path);
}

}  // namespace

// Returns 1 on every path, a rejected tag included, so the result does not tell whether the PLC
// took the value.
int write_tag_to_plc(plc_config& plc, int tag_number, const char* state_string)
{
    FLOG(2, "Writing tag to PLC function start\n");
    FLOG(2, "tag_number:%d, state_string:%s\n", tag_number, state_string);
    // The range is tested before the array is indexed, and a slot within range may still be empty.
    if (tag_number < 0 || tag_number >= plc.tag_count || !plc.tags[tag_number] || !state_string)
        return 1;
    // Both choices have a default: any method other than "tcp_ip", or none, means serial, and any
    // model other than "modbus_slave" means ferrox.
    bool tcp = is(plc.communication_method, "tcp_ip");
    bool modbus = is(plc.plc_model, "modbus_slave");
    if (tcp)
        write_over_tcp(plc, tag_number, state_string, modbus);
    else
        write_over_serial(plc, tag_number, state_string, modbus);
    return 1;
}
