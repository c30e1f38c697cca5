/* Preloaded into clockfeed by the system tests: records every settimeofday argument
 * instead of setting the machine's clock, which a test must never change. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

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
    return 0;
}
