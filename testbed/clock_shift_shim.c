/* LD_PRELOAD shim for the system tests: steps a program's wall clock without touching the
 * machine's.
 *
 * gettimeofday(), time() and clock_gettime(CLOCK_REALTIME, CLOCK_REALTIME_COARSE) return the
 * real time plus the offset written in the file $FERROX_CLOCK_SHIFT_FILE: one number of
 * seconds, signed, with a fraction if wanted ("-3600", "86400.5"). A missing or unreadable
 * file is an offset of 0. The file is read again at most every 20 ms, so a test steps the
 * clock by rewriting it (write a file beside it and rename it over, so that no reader sees
 * it half written). CLOCK_MONOTONIC and the other clocks are left as they are: a step of the
 * wall clock does not move them on a real router either.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define NS_PER_S 1000000000LL
#define REREAD_NS (20 * 1000000LL)

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static _Atomic(clock_gettime_fn) real_clock;
static atomic_llong offset_ns;
static atomic_llong read_at_ns = -1; /* monotonic time of the last read; -1: never */

static clock_gettime_fn real(void)
{
    clock_gettime_fn f = atomic_load(&real_clock);
    if (f == NULL) {
        f = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
        atomic_store(&real_clock, f);
    }
    return f;
}

static long long read_offset_ns(void)
{
    const char* path = getenv("FERROX_CLOCK_SHIFT_FILE");
    if (path == NULL || *path == '\0')
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[64];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    char* end = NULL;
    double s = strtod(text, &end);
    if (end == text)
        return 0;
    return (long long)(s * (double)NS_PER_S);
}

static long long current_offset_ns(void)
{
    struct timespec mono;
    clock_gettime_fn f = real();
    if (f == NULL || f(CLOCK_MONOTONIC, &mono) != 0)
        return atomic_load(&offset_ns);
    long long now = (long long)mono.tv_sec * NS_PER_S + mono.tv_nsec;
    long long last = atomic_load(&read_at_ns);
    /* Two threads may both read the file at once: each stores what it read, no harm. */
    if (last < 0 || now - last >= REREAD_NS) {
        int saved = errno;
        atomic_store(&offset_ns, read_offset_ns());
        atomic_store(&read_at_ns, now);
        errno = saved;
    }
    return atomic_load(&offset_ns);
}

static int shifted_realtime(clockid_t clk, struct timespec* ts)
{
    clock_gettime_fn f = real();
    if (f == NULL) {
        errno = ENOSYS;
        return -1;
    }
    int rc = f(clk, ts);
    if (rc != 0)
        return rc;
    long long t = (long long)ts->tv_sec * NS_PER_S + ts->tv_nsec + current_offset_ns();
    long long sec = t / NS_PER_S, ns = t % NS_PER_S;
    if (ns < 0) {
        ns += NS_PER_S;
        --sec;
    }
    ts->tv_sec = (time_t)sec;
    ts->tv_nsec = (long)ns;
    return 0;
}

int clock_gettime(clockid_t clk, struct timespec* ts)
{
    if (clk == CLOCK_REALTIME || clk == CLOCK_REALTIME_COARSE)
        return shifted_realtime(clk, ts);
    clock_gettime_fn f = real();
    if (f == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return f(clk, ts);
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz)
{
    if (tz != NULL) {
        struct timezone* z = tz;
        z->tz_minuteswest = 0;
        z->tz_dsttime = 0;
    }
    struct timespec ts;
    if (shifted_realtime(CLOCK_REALTIME, &ts) != 0)
        return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

time_t time(time_t* out)
{
    struct timespec ts;
    if (shifted_realtime(CLOCK_REALTIME, &ts) != 0)
        return (time_t)-1;
    if (out != NULL)
        *out = ts.tv_sec;
    return ts.tv_sec;
}
