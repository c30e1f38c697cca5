// Fixed sizes, pauses and limits of the poll cycle.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int PAYLOAD_START_CAPACITY = 1000;    // bytes of a new payload buffer
inline constexpr int PAYLOAD_GROWTH_STEP = 1000;       // the buffer grows by this much at a time
inline constexpr int SECOND_START_MARGIN_MS = 5;       // a loop look this far into the next second
inline constexpr unsigned SHADOW_WAIT_PAUSE_S = 1;     // while the shadow is not yet handled
inline constexpr unsigned SERIAL_REOPEN_PAUSE_S = 10;  // after a failed serial port open
inline constexpr int EMPTY_CYCLES_BEFORE_REINIT = 2;   // a USB adapter is re-opened above this
inline constexpr const char* USB_DEVICE_NAME = "usb";  // the only device that is re-opened
inline constexpr int STALE_FRAMES_SKIPPED = 4;     // late Modbus TCP replies passed over per item
inline constexpr int SERIAL_FLUSH_READS = 64;      // bounded drain of stale serial input
inline constexpr int LINE_QUIET_MS = 100;          // a failed attempt waits for this much silence
inline constexpr int LINE_SETTLE_LIMIT_MS = 1000;  // ... but no longer than this in all
inline constexpr std::size_t FERROX_VALUE_TEXT_SIZE = 64;  // a ferrox value as payload text
inline constexpr int SERIAL_READ_ROUNDS = 10;              // reads per serial reply at most
inline constexpr long SERIAL_PAUSE_US_PER_S = 100000;      // pause per round: timeout x 100 ms
inline constexpr int64_t SERIAL_BITS_PER_BYTE = 10;        // start, 8 data and stop bits
inline constexpr int64_t SERIAL_MIN_SLICE_NS = 100000;  // shortest sleep while a reply trickles in
inline constexpr int SERIAL_WAIT_WAKEUPS = 2000;        // wake-ups per wait at most, then sleep
inline constexpr int LOCK_WAIT_REPORT_S = 30;           // a lock file held this long is reported
inline constexpr int LOCK_WAIT_REPEAT_S = 60;           // ... and again this often
inline constexpr int LOCK_BUSY_NOTE_S = 15;             // a failed cycle for the health this often
