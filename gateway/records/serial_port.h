// The descriptor of a PLC's serial line with its one owner, the PLC's record: the loader
// opens the line, the poller re-opens it (a USB adapter that stopped answering), the tag
// writer borrows it; it is closed when it is replaced or when the record goes. The line
// is opened once and kept: it is set with HUPCL, so closing its last descriptor would drop
// the modem control lines of the PLC's port.
#pragma once

#include <atomic>

#include "platform/fd/unique_fd.h"

struct serial_port {
    serial_port() = default;
    serial_port(const serial_port&) = delete;
    serial_port& operator=(const serial_port&) = delete;
    ~serial_port() { reset(); }

    // The descriptor's number, -1 while none is open. Its use (an exchange, a
    // replacement) belongs under the line's lock, so it cannot be closed mid-exchange.
    int get() const { return fd_.load(); }
    explicit operator bool() const { return get() >= 0; }
    // Takes `fd` over and closes the descriptor held before; the old number is withdrawn
    // before it is closed, so no reader picks up a closed (or reused) number.
    void reset(unique_fd fd = unique_fd{})
    {
        unique_fd(fd_.exchange(-1)).reset();
        fd_.store(fd.release());
    }

private:
    std::atomic<int> fd_{-1};
};
