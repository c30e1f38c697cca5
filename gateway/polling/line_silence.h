// The silence between frames on a Modbus RTU line: a request goes out only once the line has
// been quiet for 3.5 characters since the end of the last frame on it (a reply, or a request
// of this or another PLC or writer of the same line), as the PLC's receiver tells frames
// apart by that silence alone. Times are CLOCK_MONOTONIC.
#pragma once

#include <cstdint>
#include <string>

struct rtu_line_timing {
    int64_t char_ns = 0;     // one character on the wire
    int64_t silence_ns = 0;  // the silence between frames
};
// At `baud` with characters of `char_bits` bits (counted as at least 11: start, 8 data,
// parity or a second stop bit): the silence is 3.5 characters, 1.75 ms fixed above 19200 baud.
rtu_line_timing rtu_line_timing_of(int64_t baud, int char_bits);
// The same from the line's own settings (speed, data, parity and stop bits); 9600 baud with
// 11-bit characters when they cannot be read.
rtu_line_timing rtu_line_timing_of(int fd);

// Notes that a frame on the line named `line` ends at `end_ns` (a later end noted before
// stays).
void note_frame_end(const std::string& line, int64_t end_ns);
// Sleeps until `silence_ns` have passed since the last frame end noted for `line`.
void wait_for_silence(const std::string& line, int64_t silence_ns);
// CLOCK_MONOTONIC now, in ns.
int64_t monotonic_ns();
