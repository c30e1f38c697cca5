#include "gateway/polling/exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "gateway/polling/defaults.h"
#include "gateway/polling/line_silence.h"
#include "gateway/polling/lock_file.h"
#include "gateway/polling/transport.h"
#include "platform/log/log.h"

long send_request(int fd, std::span<const uint8_t> req, sent_to where)
{
    long n = write(fd, req.data(), req.size());
    switch (where) {
        case sent_to::socket:
            FLOG(2, "[%d] chars written to server socket\n", static_cast<int>(n));
            break;
        case sent_to::serial:
            FLOG(2, "[%d] chars written to serial device\n", static_cast<int>(n));
            break;
        case sent_to::serial_long_write:
            FLOG(2, "Long serial write [%d] chars written to serial device\n", static_cast<int>(n));
            break;
    }
    return n;
}

void log_tcp_reply_invalid()
{
    FLOG(2, "No or invalid TCP response\n");
}

void log_serial_reply_invalid()
{
    FLOG(2, "Invalid or no response\n");
}

// Passes on recv's result: the bytes taken, 0 when the peer has closed, -1 on an error or
// time-out. Test for n > 0 before using the buffer.
long read_socket_once(int sock, std::span<uint8_t> reply)
{
    long n = recv(sock, reply.data(), reply.size(), 0);
    FLOG(2, "server response length : [n=%d]\n", static_cast<int>(n));
    return n;
}

namespace {

// The connection of this thread whose last exchange took exactly one whole reply from a
// receive that had room to spare: that receive took everything queued, so nothing stale can
// be waiting and the next request needs no drain.
thread_local int quiet_socket = -1;

}  // namespace

// There is one slot per thread, so `false` clears the mark whichever socket it named. The cost of
// a cleared mark is one extra drain.
void note_exchange_end(int sock, bool quiet)
{
    quiet_socket = quiet ? sock : -1;
}

int drain_socket(int sock)
{
    if (sock == quiet_socket)
        return 0;
    int dropped = 0;
    std::array<uint8_t, 256> junk{};
    // Bounded to 64 reads of 256 bytes, 16384 in all, so that a peer that keeps sending cannot
    // hold the poller here.
    for (int i = 0; i < SERIAL_FLUSH_READS; ++i) {
        long n = recv(sock, junk.data(), junk.size(), MSG_DONTWAIT);
        // An empty queue gives -1 and a closed connection 0; both end the drain, and a real error
        // is left for the exchange that follows.
        if (n <= 0)
            break;
        dropped += static_cast<int>(n);
    }
    if (dropped > 0)
        FLOG(2, "dropped %d stale bytes from the PLC connection\n", dropped);
    return dropped;
}

serial_timing timing_of(const plc_config& plc)
{
    return serial_timing{plc.shared.serial_response_wait.load(), plc.timeout};
}

namespace {

void log_attempt(serial_job job, int attempt, int attempts)
{
    if (job == serial_job::modbus_alert)
        FLOG(2, "Reading alarm values from PLC serial [%d of %d attempts]\n", attempt, attempts);
    else
        FLOG(2, "Reading values from PLC serial [%d of %d attempts]\n", attempt, attempts);
}

void log_reader_start(serial_job job)
{
    switch (job) {
        case serial_job::ferrox:
            FLOG(4, "read_plc_response start\n");
            return;
        case serial_job::modbus_tag:
        case serial_job::modbus_alert:
            FLOG(4, "read_modbus plc_response start\n");
            return;
        case serial_job::modbus_write:
        case serial_job::modbus_long_write:
            FLOG(4, "read MODBUS serial plc response start\n");
            return;
    }
}

}  // namespace

long serial_exchange(const plc_config& plc, int fd, std::span<const uint8_t> req,
                     std::span<uint8_t> reply, const serial_attempts& how)
{
    const serial_timing timing = timing_of(plc);
    const bool modbus_write =
        how.job == serial_job::modbus_write || how.job == serial_job::modbus_long_write;
    const bool silence = how.frame_silence && plc.serial_device;
    const rtu_line_timing line = silence ? rtu_line_timing_of(fd) : rtu_line_timing{};
    for (int attempt = 1; attempt <= plc.poll_retry; ++attempt) {
        if (silence)
            wait_for_silence(*plc.serial_device, line.silence_ns);
        flush_serial_input(fd);  // a late reply must not pass for this request's
        send_request(fd, req,
                     how.job == serial_job::modbus_long_write ? sent_to::serial_long_write
                                                              : sent_to::serial);
        if (silence)  // the request leaves the line once its characters are out
            note_frame_end(*plc.serial_device,
                           monotonic_ns() + static_cast<int64_t>(req.size()) * line.char_ns);
        log_attempt(how.job, attempt, plc.poll_retry);
        std::fill(reply.begin(), reply.end(), 0);
        log_reader_start(how.job);
        long n = how.gather ? how.gather(fd, reply, timing, how.expected)
                            : gather_serial_reply(fd, reply, timing, how.expected, modbus_write);
        if (silence && n > 0)
            note_frame_end(*plc.serial_device, monotonic_ns());
        if (how.log_reply && n > 0) {
            FLOG(4, "response_data data:\n");
            flog_bytes(4, reply.first(static_cast<std::size_t>(n)));
        }
        if (how.longest && n > *how.longest)
            *how.longest = n;
        if (how.last)
            *how.last = n;
        if (how.valid(reply, n, how.valid_arg))
            return n;
        if (settle_serial_line(fd) > 0 &&
            silence)  // a reply still on its way belongs to this request
            note_frame_end(*plc.serial_device, monotonic_ns());
    }
    return -1;
}

namespace {

// One "name:text" line of a record dump; nothing when the text is absent.
void log_text(const char* name, const opt_text& text)
{
    if (text)
        FLOG(4, "%s:%s\n", name, text->c_str());
}

}  // namespace

void dump_tag(const tag_config* tag)
{
    if (!tag || log_verbosity() <= 4)
        return;
    FLOG(4, "+++++++++TAG+++++++++++++++\n");
    FLOG(4, "data_type:%d\n", tag->data_type);
    log_text("data_format", tag->data_format);
    log_text("name", tag->name);
    log_text("alias", tag->alias);
    log_text("description", tag->description);
    log_text("access", tag->access);
    if (tag->read_function != 0)
        FLOG(4, "read_function:%d\n", tag->read_function);
    if (tag->write_function != 0)
        FLOG(4, "write_function:%d\n", tag->write_function);
    FLOG(4, "address:%d\n", tag->address);
    FLOG(4, "+++++++++++++++++++++++++++++\n");
}

void dump_alert(const alert_config* alert)
{
    if (!alert || log_verbosity() <= 4)
        return;
    FLOG(4, "----------ALERT-----------------\n");
    FLOG(4, "data_type:%d\n", alert->data_type);
    log_text("index", alert->index);
    log_text("name", alert->name);
    log_text("description", alert->description);
    log_text("resolution", alert->resolution);
    log_text("severity", alert->severity);
    FLOG(4, "address:%d\n", alert->address);
    FLOG(4, "---------------------------------\n");
}

// ---- Ways ----

void note_reply(exchange_state& st, long length, bool valid)
{
    if (valid) {
        ++st.valid_replies;
        return;
    }
    ++st.failed_exchanges;
    st.way_doubtful = true;
    st.last_error = length > 0 ? health_error::bad_reply : health_error::no_reply;
}

bool open_tcp_way(const plc_config& plc, plc_way& way)
{
    // way.socket holds the connection and way.fd just repeats its number for the calls that take a
    // plain descriptor.
    way.socket.reset(
        connect_to_plc(plc.port, text_or_empty(plc.ip_address), plc.timeout, &way.watch));
    way.fd = way.socket.get();
    note_exchange_end(way.fd, false);  // a new connection is drained before its first request
    return static_cast<bool>(way.socket);
}

void close_tcp_way(plc_way& way)
{
    note_exchange_end(way.fd, false);  // the number may come back for another connection
    way.socket.reset();
    way.fd = -1;
}

std::string lock_path_of(const plc_config& plc)
{
    return plc.serial_device ? lockfile_path(*plc.serial_device) : std::string();
}

bool open_serial_way(const plc_config& plc, plc_way& way)
{
    way.lock.emplace(lock_path_of(plc), lock_taker::poller, &way.busy);
    // Read under the lock: the poller re-opens a USB adapter only while it holds it.
    way.fd = plc.shared.serial_line.get();
    return true;
}

// The descriptor is not closed here: it came from plc.shared and stays there for later cycles.
// Only this way's copy is forgotten.
void close_serial_way(plc_way& way)
{
    way.lock.reset();
    way.fd = -1;
}

bool write_outcome(const plc_config& plc, int index, bool confirmed)
{
    if (!confirmed) {
        const tag_config* tag = plc.tags[static_cast<std::size_t>(index)].get();
        FLOG_WARN(0, "FERROX: tag write to PLC [%s] failed, tag [%s]: no valid reply\n",
                  text_or_empty(plc.name), tag ? text_or_empty(tag->tag_id) : "");
    }
    return confirmed;
}

namespace {
thread_local std::array<char, 24> write_failure{};
}  // namespace

void note_write_failure(const char* reason)
{
    std::snprintf(write_failure.data(), write_failure.size(), "%s", reason);
}

void note_write_failure(const tag_value& failed)
{
    note_write_failure(failed.failure.data());
}

std::array<char, 24> take_write_failure()
{
    std::array<char, 24> out = write_failure;
    write_failure[0] = '\0';
    return out;
}
