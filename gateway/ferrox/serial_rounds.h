// The bounded read loop shared by the ferrox and Modbus serial reply readers.
#pragma once

#include <cstdint>
#include <span>

#include "gateway/core/records.h"
#include "gateway/ferrox/defaults.h"

// Waits `plc.shared.serial_response_wait` us, then reads up to 10 times into `reply` behind what
// was gathered, stopping once `expected` bytes are there (logging `done_message` then, when
// given) and otherwise pausing plc.timeout x 100 ms after each round. Every wait ends early
// once the rest of the expected reply is queued, never later than its fixed length.
// Returns the total.
int gather_serial_reply(int fd, std::span<uint8_t, FERROX_REPLY_SIZE> reply, const plc_config& plc,
                        int expected, const char* done_message);

// Logs every byte of `bytes` as " %d", then "\n\n" (verbosity above 4).
void log_bytes(std::span<const uint8_t> bytes);
