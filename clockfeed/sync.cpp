#include "clockfeed/sync.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>

#include "clockfeed/config.h"
#include "clockfeed/defaults.h"
#include "platform/cellq/cellq.h"
#include "platform/log/log.h"
#include "platform/socket_man/socket_man.h"
#include "platform/uloop/uloop.h"

namespace {

namespace d = clockfeed_defaults;

uloop_timeout sync_timer{};
long long sync_interval_ms = 0;

struct fd_guard {
    int fd = -1;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct free_deleter {
    void operator()(char* p) const { std::free(p); }
};

// A connected socket to the modem daemon, or -1 with the system error on standard error.
// The connect is bounded: a listener that never takes us (say one another user bound at
// the path while celld was down, its backlog kept full) must not hold the service for ever.
int connect_celld()
{
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        std::perror("Cannot create socket");
        return -1;
    }
    if (socket_man_connect_socket(sock, d::celld_socket) != 0) {
        std::perror("Cannot connect to unix socket");
        close(sock);
        return -1;
    }
    return sock;
}

time_candidate candidate;

long long monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string utc_day(time_t t)
{
    char day[32];
    tm utc{};
    if (!gmtime_r(&t, &utc) || std::strftime(day, sizeof day, "%Y-%m-%d", &utc) == 0)
        return "?";
    return day;
}

// The answer up to its line end, for a message of our own that goes on after it.
int time_text_length(const char* answer)
{
    return static_cast<int>(std::strcspn(answer, "\n"));
}

// Sets the clock when the answer is a time to take; true when the next reading should be
// the confirming one (soon) rather than the next of the schedule.
bool set_clock_from(const char* answer)
{
    LOG_AT_SOURCE(LOG_INFO, 3, "Sync time: %s\n", answer);
    time_t seconds = 0;
    if (!modem_time_to_epoch(answer, &seconds)) {
        // Setting the clock from a text that is no time would throw it years off.
        LOG_AT_SOURCE(LOG_INFO, 0, "Failed to parse operator time: %s\n", answer);
        return false;
    }
    time_t build = build_date_epoch();
    time_reading r{seconds, time(nullptr), monotonic_ms()};
    time_candidate before = candidate;
    int shown = time_text_length(answer);
    switch (judge_reading(r, sync_interval_ms, build, candidate)) {
        case reading_verdict::too_early:
            // No true clock reads earlier; such a clock breaks every certificate check.
            LOG_AT_SOURCE(LOG_INFO, 0, "Refusing operator time %s: before the build date %s\n",
                          answer, utc_day(build).c_str());
            return false;
        case reading_verdict::too_late:
            LOG_AT_SOURCE(LOG_INFO, 0,
                          "Refusing operator time %.*s: after %s, 20 years past the build date\n",
                          shown, answer, utc_day(latest_modem_time(build)).c_str());
            return false;
        case reading_verdict::held:
            LOG_AT_SOURCE(LOG_INFO, 0,
                          "Holding operator time %.*s: %lld s from the clock, confirming it in %d "
                          "ms\n",
                          shown, answer, static_cast<long long>(seconds - r.clock),
                          confirm_delay_ms(sync_interval_ms));
            return true;
        case reading_verdict::disagrees:
            LOG_AT_SOURCE(LOG_INFO, 0,
                          "Refusing operator time %.*s: it moved %lld s in %lld ms since the "
                          "reading it should confirm\n",
                          shown, answer, static_cast<long long>(seconds - before.modem),
                          r.monotonic_ms - before.monotonic_ms);
            return false;
        case reading_verdict::set:
            break;
    }
    timeval tv{seconds, 0};
    if (settimeofday(&tv, nullptr) != 0)
        LOG_AT_SOURCE(LOG_INFO, 0, "Failed to operator station sync the time\n");
    return false;
}

// The instant a local time names. mktime left to decide daylight saving itself (tm_isdst -1)
// answers the hours of the changes each C library its own way: glibc and musl (the router's)
// differ by an hour in both. So both readings are made, and a reading holds when the time it
// gives is on that side of the change. A time the clocks show twice (both hold) is the first:
// the next sync can then only move the clock forward. A time the clocks skip (neither holds)
// is read with the offset in force before the change, the later instant: the modem's clock
// has not moved on yet.
bool local_to_epoch(const tm& wall, time_t* out)
{
    bool held[2] = {false, false};
    bool made[2] = {false, false};
    time_t at[2] = {0, 0};
    for (int dst = 0; dst < 2; ++dst) {
        tm reading = wall;
        reading.tm_isdst = dst;
        at[dst] = mktime(&reading);
        if (at[dst] == static_cast<time_t>(-1))
            continue;
        made[dst] = true;
        tm back{};
        held[dst] = localtime_r(&at[dst], &back) && back.tm_isdst == dst;
    }
    if (held[0] && held[1])
        *out = at[0] < at[1] ? at[0] : at[1];
    else if (held[0] || held[1])
        *out = held[0] ? at[0] : at[1];
    else if (made[0] && made[1])
        *out = at[0] > at[1] ? at[0] : at[1];
    else if (made[0] || made[1])
        *out = made[0] ? at[0] : at[1];
    else
        return false;
    return true;
}

int days_in_month(int year, int month0)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month0 == 1 && leap ? 29 : kDays[month0];
}

}  // namespace

int next_sync_delay_ms(long long interval_ms)
{
    if (interval_ms <= 0)
        return -1;
    return interval_ms > INT_MAX ? INT_MAX : static_cast<int>(interval_ms);
}

void start_sync(const clockfeed_config& cfg)
{
    sync_interval_ms = cfg.interval_ms;
    if (sync_interval_ms <= 0)
        LOG_AT_SOURCE(LOG_INFO, 0,
                      "Sync interval of %lld ms is not positive, syncing once at start only\n",
                      sync_interval_ms);
    else if (sync_interval_ms > INT_MAX)
        LOG_AT_SOURCE(LOG_INFO, 0, "Sync interval of %lld ms is too long, syncing every %d ms\n",
                      sync_interval_ms, INT_MAX);
    sync_timer.cb = sync_step;
    uloop_timeout_set(&sync_timer, d::first_sync_delay_ms);
}

time_t build_date_epoch()
{
    return static_cast<time_t>(CLOCKFEED_BUILD_DAY);
}

time_t latest_modem_time(time_t build_day)
{
    tm utc{};
    gmtime_r(&build_day, &utc);
    // Days since 1970 of the same day 20 years on, counted here rather than by timegm: the
    // sum must not depend on time_t reaching past 2038 (a 32-bit time_t cannot).
    long long y = utc.tm_year + 1900 + 20;
    const long long m = utc.tm_mon + 1;
    long long d = utc.tm_mday;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (m == 2 && d == 29 && !leap)
        d = 1;  // 29 February of a year that has none: 1 March
    const long long mm = m == 2 && utc.tm_mday == 29 && !leap ? 3 : m;
    y -= mm <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = era * 146097 + doe - 719468;
    const long long seconds =
        days * 86400 + (static_cast<long long>(build_day) % 86400 + 86400) % 86400;
    if (seconds > static_cast<long long>(std::numeric_limits<time_t>::max()))
        return std::numeric_limits<time_t>::max();
    return static_cast<time_t>(seconds);
}

int confirm_delay_ms(long long interval_ms)
{
    int interval = next_sync_delay_ms(interval_ms);
    return interval < 0 || interval > confirm_delay_max_ms ? static_cast<int>(confirm_delay_max_ms)
                                                           : interval;
}

reading_verdict judge_reading(const time_reading& r, long long interval_ms, time_t build_day,
                              time_candidate& candidate)
{
    if (r.modem < build_day)
        return reading_verdict::too_early;
    if (r.modem > latest_modem_time(build_day))
        return reading_verdict::too_late;
    long long step = static_cast<long long>(r.modem) - static_cast<long long>(r.clock);
    if (step >= -max_unconfirmed_step_s && step <= max_unconfirmed_step_s) {
        candidate = {};
        return reading_verdict::set;
    }
    int interval = next_sync_delay_ms(interval_ms);
    long long window_ms = 2LL * (interval > 0 ? interval : confirm_delay_ms(interval_ms));
    long long elapsed_ms = r.monotonic_ms - candidate.monotonic_ms;
    if (candidate.held && elapsed_ms >= 0 && elapsed_ms <= window_ms) {
        long long moved_ms =
            (static_cast<long long>(r.modem) - static_cast<long long>(candidate.modem)) * 1000;
        long long drift_ms = moved_ms - elapsed_ms;
        candidate = {};
        return drift_ms >= -agreement_ms && drift_ms <= agreement_ms ? reading_verdict::set
                                                                     : reading_verdict::disagrees;
    }
    candidate = {true, r.modem, r.monotonic_ms};
    return reading_verdict::held;
}

bool modem_time_to_epoch(const char* text, time_t* out)
{
    tm broken{};
    const char* end = strptime(text, d::time_format, &broken);
    // The whole answer is the time; one line end after it is no part of it. Anything
    // else ("12:34:560", words after it) means the daemon said something other than a time.
    if (!end || !(end[0] == '\0' || (end[0] == '\n' && end[1] == '\0')))
        return false;
    // mktime would turn 30 February into 2 March.
    if (broken.tm_mday > days_in_month(broken.tm_year + 1900, broken.tm_mon))
        return false;
    time_t seconds = 0;
    if (!local_to_epoch(broken, &seconds))
        return false;
    *out = seconds;
    return true;
}

void sync_step(uloop_timeout* t)
{
    std::unique_ptr<char, free_deleter> buffer(static_cast<char*>(std::malloc(d::answer_size)));
    if (!buffer) {
        LOG_AT_SOURCE(LOG_INFO, 0, "Failed to allocate buffer\n");
        std::exit(1);
    }
    buffer.get()[0] = '\0';
    fd_guard sock{connect_celld()};
    if (sock.fd < 0) {
        LOG_AT_SOURCE(LOG_INFO, 0, "Failed to connect to celld socket\n");
        std::exit(1);
    }
    char* answer = buffer.get();
    cellq_modem* modem = get_modem();
    if (cellq_get_modem_time(sock.fd, modem, d::time_source, &answer) != 0)
        LOG_AT_SOURCE(LOG_INFO, 0, "Failed to get operator time err: %s\n", answer);
    else if (set_clock_from(answer)) {
        uloop_timeout_set(t, confirm_delay_ms(sync_interval_ms));
        return;
    }
    int delay = next_sync_delay_ms(sync_interval_ms);
    if (delay >= 0)
        uloop_timeout_set(t, delay);
}
