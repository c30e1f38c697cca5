// Our stand-in for the libubox event loop (uloop): timers in milliseconds on one thread,
// run until SIGINT or SIGTERM (or uloop_end) cancels the loop.
#pragma once

#include <sys/time.h>

struct uloop_timeout;
using uloop_timeout_handler = void (*)(uloop_timeout* t);

struct uloop_timeout {
    uloop_timeout_handler cb = nullptr;
    bool pending = false;           // armed and not yet expired
    struct timeval time {};         // expiry, on the monotonic clock
    uloop_timeout* next = nullptr;  // list of armed timers, ordered by expiry
};

// Set by SIGINT, SIGTERM or uloop_end; uloop_run returns once it is set.
extern bool uloop_cancelled;

// Prepares the loop (the wake-up pipe of the signal handlers). 0 on success, -1 on failure.
int uloop_init();
// Releases what uloop_init made; armed timers are forgotten.
void uloop_done();

// Arms (or re-arms) `t` to expire `msecs` from now; 0 or less expires at the next turn.
int uloop_timeout_set(uloop_timeout* t, int msecs);
// Arms `t` at its stored expiry; -1 when it is already armed.
int uloop_timeout_add(uloop_timeout* t);
// Disarms `t`; -1 when it was not armed.
int uloop_timeout_cancel(uloop_timeout* t);
// Milliseconds until `t` expires (0 when due), or -1 when it is not armed.
int uloop_timeout_remaining(uloop_timeout* t);

// Runs expired timers' handlers until cancelled. SIGINT and SIGTERM handlers are installed
// for the run and the previous ones restored afterwards. Returns 0 when cancelled by
// uloop_end, or the number of the signal that cancelled it.
int uloop_run();
// Cancels the loop from a handler.
void uloop_end();
