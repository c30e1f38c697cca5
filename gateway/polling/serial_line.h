// The serial line as the PLC exchanges use it: gathering a reply within its time limits,
// the flush before each request and the settle after a failed attempt, and the line's lock
// file held for the length of a cycle or a write. Every function works on the caller's
// descriptor and keeps no state.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

// How long a reply may take: the pause before the first read (from the baud rate) and the
// PLC's time-out, whose tenth is the pause after each read that did not complete it.
struct serial_timing {
    int response_wait_us = 0;
    int timeout_s = 0;
};

// Waits response_wait_us, then reads up to 10 times into `reply` behind what was gathered,
// stopping once `expected` bytes are there (saying so in the log when `log_done`) and
// otherwise pausing timeout_s x 100 ms after each round. Every wait ends early once the rest
// of the expected reply is queued, never later than its fixed length; with `expected` 0 the
// loop stops after the first read. Returns the number of bytes gathered, at most the buffer.
int gather_serial_reply(int fd, std::span<uint8_t> reply, const serial_timing& timing, int expected,
                        bool log_done);

// Drops whatever waits unread on a serial line (a late reply to an earlier request, line
// noise); returns the number of bytes dropped.
int flush_serial_input(int fd);
// After an attempt without a valid reply: drops what still arrives until the line has been
// quiet for a moment (bounded), so that a reply on its way (one the reader stopped waiting
// for) cannot pass for the next request's. Returns the number of bytes dropped.
int settle_serial_line(int fd);

// The line's lock, taken on construction and given back when the guard goes: first the
// line's mutex in this process (the pollers and writers of one line take turns on it),
// then the lock file for programs outside the gateway, which keeps its name and its
// exclusive creation. A lock file that is not root's own regular file was planted by
// another user and is removed (logged); a root's one is waited for, retrying every 100 ms
// (logging the line busy for its taker at each retry), with a threshold-0 message after 30 s
// and every minute after.
// Told every LOCK_BUSY_NOTE_S while the lock file is held elsewhere, so that a line kept
// busy shows in the PLC's health.
struct lock_watch {
    void (*busy)(void* context) = nullptr;
    void* context = nullptr;
};

// Who waits for the line, for the log line of each retry.
enum class lock_taker { poller, writer };

struct line_lock {
    std::string path;  // empty: nothing held
    std::unique_lock<std::mutex> held;
    line_lock(std::string lock_path, lock_taker who, const lock_watch* watch = nullptr);
    line_lock(const line_lock&) = delete;
    line_lock& operator=(const line_lock&) = delete;
    ~line_lock();
};
