#include "gateway/polling/exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "gateway/polling/defaults.h"
#include "gateway/polling/lock_file.h"
#include "gateway/polling/transport.h"
#include "platform/log/log.h"

const char* text_or_empty(const opt_text& t)
{
    return t ? t->c_str() : "";
}

long send_request(int fd, std::span<const uint8_t> req, const char* written_msg)
{
    long n = write(fd, req.data(), req.size());
    FLOG(2, written_msg, static_cast<int>(n));
    return n;
}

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

serial_timing timing_of(const plc_config& plc)
{
    return serial_timing{plc.shared.serial_response_wait.load(), plc.timeout};
}

long serial_exchange(const plc_config& plc, int fd, std::span<const uint8_t> req,
                     std::span<uint8_t> reply, const serial_attempts& how)
{
    const serial_timing timing = timing_of(plc);
    for (int attempt = 1; attempt <= plc.poll_retry; ++attempt) {
        flush_serial_input(fd);  // a late reply must not pass for this request's
        send_request(fd, req, how.sent_msg);
        FLOG(2, how.attempt_msg, attempt, plc.poll_retry);
        std::fill(reply.begin(), reply.end(), 0);
        if (how.reader_start)
            FLOG(4, "%s", how.reader_start);
        long n = gather_serial_reply(fd, reply, timing, how.expected, how.done_msg);
        if (how.log_reply && n > 0) {
            FLOG(4, "response_data data:\n");
            flog_bytes(4, reply.first(static_cast<std::size_t>(n)));
        }
        if (how.longest && n > *how.longest)
            *how.longest = n;
        if (how.valid(reply, n, how.valid_arg))
            return n;
        settle_serial_line(fd);  // a reply still on its way belongs to this request
    }
    return -1;
}

namespace {

void log_text(const char* fmt, const opt_text& text)
{
    if (text)
        FLOG(4, fmt, text->c_str());
}

}  // namespace

void dump_tag(const tag_config* tag)
{
    if (!tag || log_verbosity() <= 4)
        return;
    FLOG(4, "+++++++++TAG+++++++++++++++\n");
    FLOG(4, "data_type:%d\n", tag->data_type);
    log_text("data_format:%s\n", tag->data_format);
    log_text("name:%s\n", tag->name);
    log_text("alias:%s\n", tag->alias);
    log_text("description:%s\n", tag->description);
    log_text("access:%s\n", tag->access);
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
    log_text("index:%s\n", alert->index);
    log_text("name:%s\n", alert->name);
    log_text("description:%s\n", alert->description);
    log_text("resolution:%s\n", alert->resolution);
    log_text("severity:%s\n", alert->severity);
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
    st.last_error = length > 0 ? health_error::bad_reply : health_error::no_reply;
}

bool open_tcp_way(const plc_config& plc, plc_way& way)
{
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

bool open_serial_way(const plc_config& plc, plc_way& way)
{
    const std::string path = plc.serial_device ? lockfile_path(*plc.serial_device) : "";
    way.lock.emplace(path, "Serial device busy, going to try later\n", &way.busy);
    // Read under the lock: the poller re-opens a USB adapter only while it holds it.
    way.fd = plc.shared.serial_line.get();
    return true;
}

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
