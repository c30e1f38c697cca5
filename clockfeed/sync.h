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

// The handler of the sync timer.
void sync_step(uloop_timeout* t);
