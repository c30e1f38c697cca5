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

/* The recorded clock runs offset_ns ahead of the machine's. Kept to the nanosecond: a
 * clock started at CLOCKFEED_TEST_CLOCK_START reads that second until a whole second has
 * passed since it was first read, whoever read it first (under an emulator, the emulator
 * may read the clock before the program does). */
static long long offset_ns;
static int offset_known;
#define NS_PER_S 1000000000LL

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

static long long machine_now_ns(void)
{
    struct timespec ts;
    machine_clock(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * NS_PER_S + ts.tv_nsec;
}

static void start_offset(void)
{
    if (offset_known)
        return;
    offset_known = 1;
    const char* start = getenv("CLOCKFEED_TEST_CLOCK_START");
    if (start && *start)
        offset_ns = strtoll(start, NULL, 10) * NS_PER_S - machine_now_ns();
}

static long long recorded_now_ns(void)
{
    start_offset();
    return machine_now_ns() + offset_ns;
}

time_t time(time_t* out)
{
    long long ns = recorded_now_ns();
    time_t now = (time_t)(ns >= 0 ? ns / NS_PER_S : -((-ns + NS_PER_S - 1) / NS_PER_S));
    if (out)
        *out = now;
    return now;
}

int clock_gettime(clockid_t clk, struct timespec* ts)
{
    if (clk != CLOCK_REALTIME && clk != CLOCK_REALTIME_COARSE)
        return machine_clock(clk, ts);
    long long ns = recorded_now_ns();
    ts->tv_sec = (time_t)(ns / NS_PER_S);
    ts->tv_nsec = (long)(ns % NS_PER_S);
    if (ts->tv_nsec < 0) {
        ts->tv_sec -= 1;
        ts->tv_nsec += NS_PER_S;
    }
    return 0;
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
    offset_ns = sec * NS_PER_S + usec * 1000 - machine_now_ns();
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
