/* Preloaded into clockfeed by the system tests: records every settimeofday argument
 * instead of setting the machine's clock, which a test must never change. The clock that
 * clockfeed reads (time()) then reads as if it had been set: the machine's clock plus the
 * step of the last set, and plus CLOCKFEED_TEST_CLOCK_START minus the machine's clock at
 * the first read when that is given (seconds since 1970: where the clock starts).
 *
 * Built for this machine, it also goes into an emulator (qemu-user) that runs a cross build
 * of clockfeed: the emulator makes the program's clock calls through this machine's C
 * library, as clock_gettime and clock_settime of CLOCK_REALTIME (and gettimeofday and
 * settimeofday), so those read and set the same recorded clock. Other clocks pass. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long long offset_s;
static int offset_known;

/* Straight to the kernel: clock_gettime itself is taken over below. With a 64-bit time_t
 * on a 32-bit target (musl there names no other) the call of 64-bit times. */
static int machine_clock(clockid_t clk, struct timespec* ts)
{
#if defined(SYS_clock_gettime64)
    if (sizeof ts->tv_sec == 8)
        return (int)syscall(SYS_clock_gettime64, clk, ts);
#endif
#if defined(SYS_clock_gettime)
    return (int)syscall(SYS_clock_gettime, clk, ts);
#else
    errno = ENOSYS;
    return -1;
#endif
}

static long long machine_now(void)
{
    struct timespec ts;
    machine_clock(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec;
}

static void start_offset(void)
{
    if (offset_known)
        return;
    offset_known = 1;
    const char* start = getenv("CLOCKFEED_TEST_CLOCK_START");
    if (start && *start)
        offset_s = strtoll(start, NULL, 10) - machine_now();
}

time_t time(time_t* out)
{
    start_offset();
    time_t now = (time_t)(machine_now() + offset_s);
    if (out)
        *out = now;
    return now;
}

int clock_gettime(clockid_t clk, struct timespec* ts)
{
    int r = machine_clock(clk, ts);
    if (r == 0 && (clk == CLOCK_REALTIME || clk == CLOCK_REALTIME_COARSE)) {
        start_offset();
        ts->tv_sec += (time_t)offset_s;
    }
    return r;
}

int gettimeofday(struct timeval* tv, void* tz)
{
    (void)tz;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

static int set_clock(long long sec, long long usec)
{
    const char* log = getenv("CLOCKFEED_TEST_SETTIME_LOG");
    if (log) {
        char line[64];
        int n = snprintf(line, sizeof line, "%lld %lld\n", sec, usec);
        int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (write(fd, line, (size_t)n) != n) {
                /* the test sees the missing line */
            }
            close(fd);
        }
    }
    if (getenv("CLOCKFEED_TEST_SETTIME_FAIL")) {
        errno = EPERM;
        return -1;
    }
    offset_known = 1;
    offset_s = sec - machine_now();
    return 0;
}

int settimeofday(const struct timeval* tv, const struct timezone* tz)
{
    (void)tz;
    if (!tv)
        return 0;
    return set_clock((long long)tv->tv_sec, (long long)tv->tv_usec);
}

int clock_settime(clockid_t clk, const struct timespec* ts)
{
    if (clk != CLOCK_REALTIME) {
        errno = EPERM;
        return -1;
    }
    return set_clock((long long)ts->tv_sec, (long long)(ts->tv_nsec / 1000));
}
