/* LD_PRELOAD shim for the router sandbox: records clock sets instead of making them.
 *
 * The sandbox shares the host's real-time clock, so a program under test must never set
 * it. With this shim loaded, settimeofday() and clock_settime(CLOCK_REALTIME) append one
 * line "<call> <seconds> <microseconds>\n" to $FERROX_SETTIME_LOG and succeed, or fail with
 * the errno in $FERROX_SETTIME_ERRNO when that is set (to test the failure path).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static int record(const char *call, long long sec, long usec)
{
    const char *fail = getenv("FERROX_SETTIME_ERRNO");
    const char *path = getenv("FERROX_SETTIME_LOG");
    char line[96];
    int len = snprintf(line, sizeof line, "%s %lld %ld\n", call, sec, usec);
    if (path != NULL && len > 0) {
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) {
            /* One short write on an O_APPEND file: lines of concurrent callers stay whole. */
            ssize_t n = write(fd, line, (size_t)len);
            (void)n;
            close(fd);
        }
    }
    if (fail != NULL && *fail != '\0') {
        errno = atoi(fail);
        return -1;
    }
    return 0;
}

int settimeofday(const struct timeval *tv, const struct timezone *tz)
{
    (void)tz;
    if (tv == NULL)
        return record("settimeofday", -1, -1);
    return record("settimeofday", (long long)tv->tv_sec, (long)tv->tv_usec);
}

int clock_settime(clockid_t clk, const struct timespec *ts)
{
    if (clk != CLOCK_REALTIME) {
        errno = EPERM;
        return -1;
    }
    return record("clock_settime", (long long)ts->tv_sec, ts->tv_nsec / 1000);
}
