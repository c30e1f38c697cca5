/*
 * A timer loop on one thread, built on poll. Armed timers form a list sorted by expiry, so the
 * head alone decides how long poll may wait. Each turn waits, empties the wake-up pipe, checks for
 * a signal and then runs the due timers. The signal handler just stores the number and writes a
 * byte to the pipe, which uloop_init must have opened for that wake-up to work. The list has no
 * lock, so timers belong to the loop's thread.
 */
#include "platform/uloop/uloop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>

bool uloop_cancelled = false;

namespace {

// The list links the callers' own structs and owns none of them, so a timer must stay alive while
// it is pending.
uloop_timeout* armed = nullptr;  // ordered by expiry, earliest first
int wake_pipe[2] = {-1, -1};     // written by the signal handler, read by the loop
volatile sig_atomic_t caught_signal = 0;

timeval now_monotonic()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return timeval{ts.tv_sec, static_cast<suseconds_t>(ts.tv_nsec / 1000)};
}

long long diff_ms(const timeval& a, const timeval& b)
{
    // The microsecond part may be negative: 2.1 s minus 1.9 s gives 1000 - 800 = 200.
    return (static_cast<long long>(a.tv_sec) - b.tv_sec) * 1000 + (a.tv_usec - b.tv_usec) / 1000;
}

bool earlier(const timeval& a, const timeval& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

void on_signal(int sig)
{
    // write may change errno under the code that the signal interrupted.
    int saved = errno;
    caught_signal = sig;
    if (wake_pipe[1] >= 0) {
        char c = 1;
        [[maybe_unused]] ssize_t n = write(wake_pipe[1], &c, 1);
    }
    errno = saved;
}

void drain_wake_pipe()
{
    char buf[64];
    // The pipe is non-blocking, so read fails once it is empty and ends the loop. Bytes left
    // behind would make each later poll return at once.
    while (wake_pipe[0] >= 0 && read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

int next_wait_ms()
{
    if (!armed)
        return -1;
    long long ms = diff_ms(armed->time, now_monotonic());
    if (ms <= 0)
        return 0;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms) + 1;  // round up: never wake early
}

// Runs every timer that is due now; a handler may re-arm its own or another timer.
void run_due_timers()
{
    // Read once, so a timer that a handler re-arms with a positive delay waits for a later turn.
    timeval now = now_monotonic();
    while (armed && !uloop_cancelled && !earlier(now, armed->time)) {
        uloop_timeout* t = armed;
        // Disarmed before the call so that the handler can arm it again. t is not touched after
        // the call.
        uloop_timeout_cancel(t);
        if (t->cb)
            t->cb(t);
    }
}

struct signal_guard {
    struct sigaction old_int {
    }, old_term{};
    signal_guard()
    {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_int);
        sigaction(SIGTERM, &sa, &old_term);
    }
    ~signal_guard()
    {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGTERM, &old_term, nullptr);
    }
};

}  // namespace

int uloop_init()
{
    if (wake_pipe[0] >= 0)
        return 0;
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_pipe[0] = wake_pipe[1] = -1;
        return -1;
    }
    return 0;
}

void uloop_done()
{
    for (int& fd : wake_pipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    while (armed)
        uloop_timeout_cancel(armed);
}

int uloop_timeout_add(uloop_timeout* t)
{
    if (!t || t->pending)
        return -1;
    uloop_timeout** at = &armed;
    while (*at && !earlier(t->time, (*at)->time))  // equal expiries run in arming order
        at = &(*at)->next;
    t->next = *at;
    *at = t;
    t->pending = true;
    return 0;
}

int uloop_timeout_cancel(uloop_timeout* t)
{
    if (!t || !t->pending)
        return -1;
    for (uloop_timeout** at = &armed; *at; at = &(*at)->next) {
        if (*at == t) {
            *at = t->next;
            break;
        }
    }
    t->next = nullptr;
    t->pending = false;
    return 0;
}

int uloop_timeout_set(uloop_timeout* t, int msecs)
{
    if (!t)
        return -1;
    // Unlink before changing the time, since the list is sorted by it.
    if (t->pending)
        uloop_timeout_cancel(t);
    if (msecs < 0)
        msecs = 0;
    timeval now = now_monotonic();
    // Carries into seconds: 900000 us plus 1250 ms gives 1150000, so tv_sec grows by 1 + 1 and
    // tv_usec becomes 150000.
    long long usec = static_cast<long long>(now.tv_usec) + (msecs % 1000) * 1000LL;
    t->time.tv_sec = now.tv_sec + msecs / 1000 + usec / 1000000;
    t->time.tv_usec = static_cast<suseconds_t>(usec % 1000000);
    return uloop_timeout_add(t);
}

int uloop_timeout_remaining(uloop_timeout* t)
{
    if (!t || !t->pending)
        return -1;
    long long ms = diff_ms(t->time, now_monotonic());
    return ms <= 0 ? 0 : (ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

void uloop_end()
{
    uloop_cancelled = true;
}

int uloop_run()
{
    signal_guard guard;
    uloop_cancelled = false;
    caught_signal = 0;
    while (!uloop_cancelled) {
        if (caught_signal) {
            uloop_cancelled = true;
            break;
        }
        pollfd p{wake_pipe[0], POLLIN, 0};
        int rc = poll(&p, wake_pipe[0] >= 0 ? 1 : 0, next_wait_ms());
        if (rc > 0)
            drain_wake_pipe();
        // Checked before the timers, so none runs once a signal has ended the wait.
        if (caught_signal) {
            uloop_cancelled = true;
            break;
        }
        run_due_timers();
    }
    return caught_signal;
}
