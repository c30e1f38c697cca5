// The bytes of the broker connection, as the SIM's bill counts them: what the kernel says
// the socket sent (and had acknowledged) and received, plus an estimate of the TCP/IP
// headers, per UTC day and UTC calendar month, kept across restarts in a small file.
// The pure part (the tally, its file text, the budget) is here for the tests; the
// network thread's part (sampling the socket, saving) at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// IPv4 20 + TCP 20 + timestamps 12: what each segment carries beside its payload. An
// estimate: options differ per segment, and IPv6 adds 20.
inline constexpr uint64_t header_estimate_bytes = 52;

struct byte_period {
    uint64_t sent = 0;      // TCP payload bytes the broker acknowledged
    uint64_t received = 0;  // TCP payload bytes received
    uint64_t segs_out = 0;
    uint64_t segs_in = 0;
};
// Payload both ways plus header_estimate_bytes per segment both ways.
uint64_t period_total(const byte_period& p);

struct byte_tally {
    int64_t day = -1;    // days since 1970 (UTC) of `today`; -1: none yet
    int64_t month = -1;  // year x 12 + month - 1 (UTC) of `this_month`; -1: none yet
    byte_period today;
    byte_period this_month;
    bool warned = false;  // this month's 80 % warning was given
    bool over = false;    // this month passed the budget
};

// A new UTC day or month starts its count from zero. A clock set back (before the day or
// month counted) keeps counting into the newest period: a wrong clock never wipes a count.
void tally_roll(byte_tally& t, int64_t unix_s);
void tally_add(byte_tally& t, const byte_period& d, int64_t unix_s);

// The file's one line, and its reading (nullopt for anything not written by tally_text).
std::string tally_text(const byte_tally& t);
std::optional<byte_tally> tally_parse(std::string_view text);

// The socket's counters as TCP_INFO gives them, for one connection.
struct tcp_sample {
    uint64_t acked = 0;
    uint64_t received = 0;
    uint64_t segs_out = 0;
    uint64_t segs_in = 0;
};
// What grew since `last` (then last = now). A counter below its last value means another
// connection: all of `now` is new.
byte_period sample_delta(tcp_sample& last, const tcp_sample& now);

// The budget's steps this month at the tally's total: warn once past 80 %, over once past
// 100 % (each at most once a month; the tally remembers). budget_bytes 0: no budget.
enum class budget_step { none, warn, over };
budget_step budget_check(byte_tally& t, uint64_t budget_bytes);

// ---- The network thread's counting (link_bytes.cpp) ----
// At start: the saved tally, if the directory and its file are ours.
void link_bytes_load();
// Adds what the connection's socket counted since the last look (fd < 0: nothing).
void link_bytes_sample(int fd);
// A new connection is about to be made: its counters start from zero.
void link_bytes_new_connection();
// Saves at most once an hour (and at once on a new day or a budget step); returns true when
// the shadow should hear the month's count now.
bool link_bytes_tick(int64_t unix_s);
void link_bytes_save();

// Any thread: the counts as they are now.
struct link_bytes_view {
    byte_period today;
    byte_period this_month;
    bool over_budget = false;
};
link_bytes_view link_bytes_now();
