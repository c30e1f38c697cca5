/* Preloaded into clockfeed by the system tests: records every settimeofday argument
 * instead of setting the machine's clock, which a test must never change. The clock that
 * clockfeed reads (time()) then reads as if it had been set: the machine's clock plus the
 * step of the last set, and plus CLOCKFEED_TEST_CLOCK_START minus the machine's clock at
 * the first read when that is given (seconds since 1970: where the clock starts). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long long offset_s;
static int offset_known;

static long long machine_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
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

int settimeofday(const struct timeval* tv, const struct timezone* tz)
{
    (void)tz;
    const char* log = getenv("CLOCKFEED_TEST_SETTIME_LOG");
    if (log && tv) {
        char line[64];
        int n = snprintf(line, sizeof line, "%lld %lld\n", (long long)tv->tv_sec,
                         (long long)tv->tv_usec);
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
    if (tv) {
        offset_known = 1;
        offset_s = (long long)tv->tv_sec - machine_now();
    }
    return 0;
}
