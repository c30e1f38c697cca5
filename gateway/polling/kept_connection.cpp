#include "gateway/polling/kept_connection.h"

#include <poll.h>
#include <unistd.h>

#include <mutex>

#include "gateway/polling/exchange.h"
#include "gateway/polling/line_silence.h"
#include "gateway/polling/modbus_tcp_reply.h"
#include "platform/log/log.h"

namespace {

// Stale replies this thread had passed over when it took the connection.
thread_local int stale_when_taken = 0;

void close_kept(plc_shared& s)
{
    if (s.kept_fd >= 0) {
        note_exchange_end(s.kept_fd, false);  // the number may come back for another socket
        close(s.kept_fd);
    }
    s.kept_fd = -1;
}

enum class idle_state { quiet, readable, closed };

// What the idle connection holds: nothing, bytes to drain, or the peer's FIN or RST (nothing
// more can be exchanged on it).
idle_state idle_state_of(int fd)
{
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0)
        return idle_state::quiet;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ? idle_state::closed
                                                              : idle_state::readable;
}

}  // namespace

bool keeps_connection(const plc_config& plc, const backend& kind)
{
    return plc.tcp_keep_open == 1 && &kind == &modbus_tcp_backend;
}

int64_t kept_clock_ms()
{
    return monotonic_ns() / 1000000;
}

bool take_kept_way(plc_config& plc, const backend& kind, plc_way& way)
{
    plc_shared& s = plc.shared;
    way.kept = std::unique_lock(s.kept_mutex);
    stale_when_taken = modbus_tcp_stale_replies();
    const idle_state idle = s.kept_fd >= 0 ? idle_state_of(s.kept_fd) : idle_state::quiet;
    if (idle == idle_state::closed) {
        // The PLC (or a gateway in front of it) dropped the idle connection: a new one now,
        // rather than a cycle lost on the old one.
        FLOG(2, "Kept connection to the PLC closed by the PLC, connecting again\n");
        close_kept(s);
    }
    if (s.kept_fd >= 0) {
        way.fd = s.kept_fd;
        // The other thread's last exchange on it may have left something: drained first,
        // unless the look above found nothing to read (the drain would be one more call).
        note_exchange_end(way.fd, idle == idle_state::quiet);
        FLOG(4, "Using the kept connection to the PLC\n");
        return true;
    }
    if (!kind.open(plc, way)) {
        way.kept.unlock();
        return false;
    }
    s.kept_fd = way.socket.release();
    s.kept_used_ms = kept_clock_ms();
    way.fd = s.kept_fd;
    return true;
}

void give_kept_way(plc_config& plc, plc_way& way, bool doubtful)
{
    plc_shared& s = plc.shared;
    if (doubtful || modbus_tcp_stale_replies() != stale_when_taken) {
        FLOG(2, "Kept connection to the PLC closed after a failed or stale exchange\n");
        close_kept(s);
    } else {
        s.kept_used_ms = kept_clock_ms();
        FLOG(4, "Connection to the PLC kept open\n");
    }
    way.fd = -1;
    way.kept.unlock();
}

bool close_idle_kept(plc_config& plc, int64_t now_ms)
{
    plc_shared& s = plc.shared;
    std::unique_lock hold(s.kept_mutex, std::try_to_lock);
    if (!hold.owns_lock() || s.kept_fd < 0 ||
        now_ms - s.kept_used_ms < int64_t{plc.tcp_idle_close} * 1000)
        return false;
    FLOG(2, "Kept connection to the PLC closed, unused for %d s\n", plc.tcp_idle_close);
    close_kept(s);
    return true;
}
