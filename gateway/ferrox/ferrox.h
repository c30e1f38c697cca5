// The ferrox command protocol: request builders, checksums, reply checks, the serial
// reply readers and the value decoder. Every function works on the caller's buffers,
// allocates nothing and keeps no state, so any thread may call any of them at once.
// Multi-byte numbers are assembled and split with shifts: the results do not depend on
// the host's byte order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "gateway/core/records.h"
#include "gateway/ferrox/defaults.h"

// Operand type codes carried in data_type.
inline constexpr int FERROX_MB = 1;   // bit
inline constexpr int FERROX_MI = 3;   // signed 16-bit
inline constexpr int FERROX_ML = 5;   // signed 32-bit
inline constexpr int FERROX_MF = 7;   // 32-bit float
inline constexpr int FERROX_DW = 16;  // unsigned 32-bit

// ---- Checksums and reply checks ----

// The 16-bit two's complement of the byte sum, low byte first: sum + checksum == 0 mod 65536.
std::array<uint8_t, 2> ferrox_checksum(std::span<const uint8_t> bytes);

// True when a serial reply of `length` bytes (at the start of `reply`) has a matching
// header checksum and data checksum. A length below 28 or beyond the buffer is invalid.
bool ferrox_serial_response_is_valid(std::span<const uint8_t> reply, long length);
// The same for a TCP reply behind its 6-byte prefix; below 34 bytes is invalid. `length`
// is the socket read's result as it came (0 or negative: invalid).
bool ferrox_tcp_response_is_valid(std::span<const uint8_t> reply, long length);

// ---- Serial reply readers ----
// Both sleep plc.shared.serial_response_wait microseconds, then make at most 10 reads on `fd`,
// sleeping plc.timeout x 100 ms after each round that did not complete the reply. They
// return the number of bytes gathered (0 when the line stayed silent); never more than 100.

// Reply to a read request of operand type `type_code` (28, 29 or 31 bytes expected; any
// other code: stops after the first read).
int read_plc_response(int fd, std::span<uint8_t, FERROX_REPLY_SIZE> reply, const plc_config& plc,
                      int type_code);
// Reply to a write request: complete at 31 bytes or more.
int read_plc_write_response(int fd, std::span<uint8_t, FERROX_REPLY_SIZE> reply,
                            const plc_config& plc);

// ---- Read requests ----
// Each dumps the record to the log and fills the whole buffer from the record's data_type
// and address. False (buffer untouched) only when the index names no record.

bool build_ferrox_tcp_tag_request(std::span<uint8_t, FERROX_READ_TCP_SIZE> out,
                                  const plc_config& plc, int tag_index);
bool build_ferrox_tcp_alert_request(std::span<uint8_t, FERROX_READ_TCP_SIZE> out,
                                    const plc_config& plc, int alert_index);
bool build_ferrox_serial_tag_request(std::span<uint8_t, FERROX_READ_SERIAL_SIZE> out,
                                     const plc_config& plc, int tag_index);
bool build_ferrox_serial_alert_request(std::span<uint8_t, FERROX_READ_SERIAL_SIZE> out,
                                       const plc_config& plc, int alert_index);

// Log dumps of a record (verbosity above 4); a null record writes nothing.
void dump_tag(const tag_config* tag);
void dump_alert(const alert_config* alert);

// ---- Value decoding ----

// One decoded operand. `type_code` says which member holds it: MB bit, MI and ML
// integer, DW unsigned_integer, MF real.
struct ferrox_value {
    int type_code = 0;
    bool bit = false;
    int32_t integer = 0;
    uint32_t unsigned_integer = 0;
    float real = 0.0f;
};

// Decodes the data bytes of a valid reply (from d0 on: serial reply byte 24, TCP byte 30).
// Nothing for a type code outside 1, 3, 5, 7, 16, or when `data` is shorter than the type needs.
std::optional<ferrox_value> decode_ferrox_value(int type_code, std::span<const uint8_t> data);

// The value's payload text: "true"/"false", "%d", "%u" or "%.6f". Returns the text's length
// (snprintf's result); the text is always terminated within `out`.
int ferrox_value_text(const ferrox_value& value, std::span<char> out);

// Logs "PARSED RESPONSE VALUE - ..." for the value (verbosity above 2).
void log_ferrox_value(const ferrox_value& value);

// ---- Write requests ----
// value_text is the cloud's value (never null). The short builders serve type codes 1 and 3,
// the long builders 5, 7 and 16. Any other code has no write block: the builder logs why,
// zeroes the buffer and returns false, and the caller must send nothing.

bool build_ferrox_tcp_short_write(std::span<uint8_t, FERROX_SHORT_WRITE_TCP_SIZE> out,
                                  const plc_config& plc, int tag_index, const char* value_text);
bool build_ferrox_tcp_long_write(std::span<uint8_t, FERROX_LONG_WRITE_TCP_SIZE> out,
                                 const plc_config& plc, int tag_index, const char* value_text);
bool build_ferrox_serial_short_write(std::span<uint8_t, FERROX_SHORT_WRITE_SERIAL_SIZE> out,
                                     const plc_config& plc, int tag_index, const char* value_text);
bool build_ferrox_serial_long_write(std::span<uint8_t, FERROX_LONG_WRITE_SERIAL_SIZE> out,
                                    const plc_config& plc, int tag_index, const char* value_text);
