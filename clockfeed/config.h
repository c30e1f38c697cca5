// Reading the ntpclient settings from the UCI store.
#pragma once

struct clockfeed_config {
    long long interval_ms = 0;  // 0 until a section sets it
};

// Reads every "ntpclient" section in file order; the last sets the interval. False (with
// its message written) when the store cannot be read or a section is disabled or lacks
// an interval: then no sync is made. `confdir` null means the store's own directory.
// The UCI context stays open for the life of the process.
bool read_config(clockfeed_config& cfg, const char* confdir);

// An interval option in milliseconds: leading decimal digits as strtol reads them (none
// give 0), times 1000, kept within what a long long holds.
long long interval_ms_from_text(const char* text);
