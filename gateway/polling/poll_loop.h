// The poller thread: one per PLC, the same loop for every backend.
#pragma once

#include <string>

#include "gateway/polling/backend.h"
#include "gateway/polling/modbus_blocks.h"
#include "gateway/polling/payload.h"
#include "gateway/records/clocks.h"
#include "gateway/records/records.h"

// Hands one finished payload on to the cloud link's store; returns at once (the link
// sends it when it can). Runs on the poller's thread.
using publish_fn = void (*)(std::string payload, plc_config& plc);

// What a poller thread is started with; it must outlive the thread.
struct poll_start {
    plc_config* plc = nullptr;
    const backend* kind = nullptr;
    publish_fn publish = nullptr;
};

// The thread function (argument: a poll_start); never returns.
void* poll_thread(void* start);

// ---- The loop's pieces, exposed for the unit tests ----

// The poller's own state, kept for the thread's life and touched by no other thread.
struct poller {
    plc_config& plc;
    const backend& kind;
    publish_fn publish;
    exchange_state exchange{};
    std::array<int, MAX_ALARM_TAGS> last_states;  // -1 until the first reading: a change
    int alert_code = 0;
    int empty_cycles = 0;   // serial kinds: cycles in a row without an entry
    int failed_cycles = 0;  // cycles in a row without one valid reply
    // What each tag's last failure was, so that a cause is logged once until it changes.
    std::array<std::array<char, 16>, MAX_TAGS> last_failures{};
    int silent_tries = 0;  // Modbus: tag exchanges in a row that got no answer at all
    // Report by exception: each tag's value last sent, when the last full payload was made
    // (monotonic seconds) and after which of the link's connections.
    std::array<sent_value, MAX_TAGS> sent{};
    bool full_made = false;
    int64_t last_full = 0;
    uint32_t full_session = 0;
    // The TCP kinds keep their next times in the record's shared part, where a shadow period
    // change re-bases them; the serial kinds keep their own pair, untouched by the shadow.
    std::atomic<int64_t> own_next_tag{0};
    std::atomic<int64_t> own_next_alert{0};
    std::atomic<int64_t>& next_tag;
    std::atomic<int64_t>& next_alert;
    cycle_reads reads;  // what the cycle's block reads gave its passes

    poller(plc_config& p, const backend& k, publish_fn pub);
};

// How one cycle (or one failed connection attempt) went, for the PLC's health.
struct cycle_result {
    int valid = 0;   // valid replies
    int failed = 0;  // exchanges without one
    health_error error = health_error::none;
};
inline constexpr int FAILED_CYCLES_BEFORE_OFFLINE = 2;
// Counts the cycle and updates the health: online at the first valid reply, offline after
// FAILED_CYCLES_BEFORE_OFFLINE cycles in a row without one. A cycle that asked the PLC
// nothing (no exchange, no error) leaves the health as it is. A change is announced
// (notify_change) to the shadow report and the status writer, which sleep until one comes.
// `at`: the cycle's moment (since and last_valid_cycle show its wall time).
void note_cycle(plc_config& plc, int& failed_in_row, const cycle_result& r, const moment& at);
// What a failed connect's errno says about the PLC.
health_error connect_error_of(int error);

// The schedule's times are seconds of the monotonic clock.
// True when a period is on and its next time has come.
bool is_due(int period, int64_t now, const std::atomic<int64_t>& next);
// Pulls a next time in to at most one period from now (a shorter period came in: the
// shadow's in place of the saved one); a period that is off leaves it alone.
void keep_within_period(int period, int64_t now, std::atomic<int64_t>& next);
// The loop's pause after a look at the schedule, from the clock's milliseconds: to just past
// the start of the next second (SECOND_START_MARGIN_MS); 1 ms to 1 s.
std::chrono::milliseconds pause_to_next_second(int64_t clock_ms);
// One cycle at `at` (its mono seconds are the schedule's `now`): the tag pass and/or the
// alert pass as due (or asked by GET_DATA), then the payload handed on or the empty cycle
// counted.
void run_cycle(poller& p, const moment& at);
