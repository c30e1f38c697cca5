// The sync schedule and the sync step: ask the modem daemon for the operator's time and
// set the system clock from it.
#pragma once

#include <ctime>

struct clockfeed_config;
struct uloop_timeout;

// Arms the first sync in 10 ms and keeps the interval for the following ones. An
// interval of 0 or less would make the syncs follow one another without pause: it is
// reported and the service then syncs once at start only.
void start_sync(const clockfeed_config& cfg);

// Milliseconds until the next sync after one has run, or -1 for none.
int next_sync_delay_ms(long long interval_ms);

// The modem's time text ("%Y-%m-%d %H:%M:%S", local time, nothing after it but at most one
// line end) in seconds since 1970; false when the text is not such a time.
bool modem_time_to_epoch(const char* text, time_t* out);

// Midnight UTC of the day the program was built: a modem time before it is refused.
time_t build_date_epoch();

// The same day 20 years after the build day: a modem time after it is refused, whatever
// any second reading says (a modem clock that wrapped or was never set can read 2106 or 9999).
time_t latest_modem_time(time_t build_day);

// A reading more than a day from the clock, held until a second one confirms it: a single
// bad answer must not throw the clock (and every certificate check) days off.
struct time_candidate {
    bool held = false;
    time_t modem = 0;            // the modem's time it gave
    long long monotonic_ms = 0;  // the monotonic clock when it came
};

// One modem time with the two clocks read when it came.
struct time_reading {
    time_t modem = 0;
    time_t clock = 0;            // the system clock
    long long monotonic_ms = 0;  // the monotonic clock
};

enum class reading_verdict {
    set,        // set the clock to it
    too_early,  // before the build day
    too_late,   // after latest_modem_time
    held,       // a step of more than a day: kept as the candidate, confirm it soon
    disagrees,  // the candidate and this reading disagree: both refused
};

inline constexpr long long max_unconfirmed_step_s = 86400;  // a larger step needs two readings
inline constexpr long long agreement_ms = 2000;  // the modem advanced like the monotonic clock
inline constexpr long long confirm_delay_max_ms = 10000;

// Milliseconds until the reading that confirms a held candidate: the interval, at most 10 s.
int confirm_delay_ms(long long interval_ms);

// Decides what a reading does, updating the candidate: two readings agree when the
// modem's time advanced like the monotonic clock between them (within 2 s) and the second
// came within two intervals of the first (two confirm delays when no interval repeats).
// A stale candidate gives way to the reading; a reading refused for its bounds leaves it.
reading_verdict judge_reading(const time_reading& r, long long interval_ms, time_t build_day,
                              time_candidate& candidate);

// The handler of the sync timer.
void sync_step(uloop_timeout* t);
