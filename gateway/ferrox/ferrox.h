// The ferrox command protocol: request builders, checksums, reply checks and the value
// decoder. A pure codec: plain arguments and the caller's buffers; no I/O, no allocation,
// no log, no state, so any thread may call any of it at once. What went wrong comes back
// in the result, for the caller to say.
// Multi-byte numbers are assembled and split with shifts: the results do not depend on
// the host's byte order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "gateway/ferrox/defaults.h"
#include "platform/text_number/text_number.h"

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

// Whether a reply frame (from its header on, `length` bytes) is exactly the header, the
// data block its header announces and the trailer, and the block holds at least the
// operand's width: a byte lost or doubled on a noisy line must not pass as another value.
enum class ferrox_frame_fault {
    none,
    outside_buffer,  // shorter than a header, or longer than the buffer
    block_mismatch,  // the length or the operand does not fit the announced block
};
struct ferrox_frame_check {
    ferrox_frame_fault fault = ferrox_frame_fault::none;
    long announced_block = 0;  // the header's data block length (block_mismatch only)
};
ferrox_frame_check ferrox_check_reply_frame(std::span<const uint8_t> frame, long length,
                                            int type_code);
inline bool ferrox_reply_is_whole(std::span<const uint8_t> frame, long length, int type_code)
{
    return ferrox_check_reply_frame(frame, length, type_code).fault == ferrox_frame_fault::none;
}

// ---- Serial reply lengths ----

// Bytes of the reply to a read request of operand type `type_code` (28, 29 or 31); 0 for
// a code without a known reply (the reader then stops after its first read).
int ferrox_read_reply_size(int type_code);

// ---- Read requests ----
// Fill the whole buffer: a read of one operand, by its type code and address. Tags and
// alarm tags share the layout.

void build_ferrox_tcp_read(std::span<uint8_t, FERROX_READ_TCP_SIZE> out, int type_code,
                           int address);
void build_ferrox_serial_read(std::span<uint8_t, FERROX_READ_SERIAL_SIZE> out, int type_code,
                              int address);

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

// ---- Write requests ----
// The operand a write goes to; `name` (never null) names it in the caller's refusal message.
struct ferrox_write_target {
    int type_code = 0;
    int address = 0;
    const char* name = "";
};

// What a value written to an operand of `type_code` must fit.
number_kind ferrox_write_kind(int type_code);

// True for the type codes with a short write block (1 and 3), long (5, 7 and 16).
bool ferrox_has_short_write(int type_code);
bool ferrox_has_long_write(int type_code);

// Why a builder made no request.
enum class ferrox_write_refusal {
    none,             // built
    unwritable_type,  // the type code has no write block of this builder
};

// value_text is the cloud's value (never null). The short builders serve type codes 1 and 3,
// the long builders 5, 7 and 16. Any other code has no write block: the builder zeroes the
// buffer and returns unwritable_type, and the caller must send nothing.

ferrox_write_refusal build_ferrox_tcp_short_write(
    std::span<uint8_t, FERROX_SHORT_WRITE_TCP_SIZE> out, const ferrox_write_target& to,
    const char* value_text);
ferrox_write_refusal build_ferrox_tcp_long_write(std::span<uint8_t, FERROX_LONG_WRITE_TCP_SIZE> out,
                                                 const ferrox_write_target& to,
                                                 const char* value_text);
ferrox_write_refusal build_ferrox_serial_short_write(
    std::span<uint8_t, FERROX_SHORT_WRITE_SERIAL_SIZE> out, const ferrox_write_target& to,
    const char* value_text);
ferrox_write_refusal build_ferrox_serial_long_write(
    std::span<uint8_t, FERROX_LONG_WRITE_SERIAL_SIZE> out, const ferrox_write_target& to,
    const char* value_text);
