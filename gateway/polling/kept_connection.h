// Modbus TCP with tcp_keep_open: one connection to the PLC kept across cycles and used by the
// tag writes too, between cycles (the poller holds it for a whole cycle, a writer for one
// write). It is closed after a cycle or write with a failed or stale exchange, and after
// tcp_idle_close seconds unused; the next use makes a new one.
#pragma once

#include <cstdint>

#include "gateway/polling/backend.h"

// True when the PLC's connection is kept: tcp_keep_open 1 on a Modbus TCP PLC.
bool keeps_connection(const plc_config& plc, const backend& kind);
// Takes the kept connection into `way` (way.kept holds it until give_kept_way), making one
// when none is open; false (nothing held) when no connection was made.
bool take_kept_way(plc_config& plc, const backend& kind, plc_way& way);
// Gives the connection back: closed when `doubtful` or a stale reply was passed over while it
// was held, else kept, its last use now.
void give_kept_way(plc_config& plc, plc_way& way, bool doubtful);
// Closes the kept connection when it has not been used for tcp_idle_close seconds at
// `now_ms` (CLOCK_MONOTONIC); true when it did. Never waits for a cycle or write using it.
bool close_idle_kept(plc_config& plc, int64_t now_ms);
// CLOCK_MONOTONIC in ms.
int64_t kept_clock_ms();
