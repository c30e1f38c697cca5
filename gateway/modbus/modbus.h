// The Modbus client codec: RTU and TCP request builders, the RTU CRC, reply checks and the
// decoding of the data formats (the 18 plain ones, the 64-bit ones, texts, register bits). A
// pure codec: plain arguments and the caller's buffers; no I/O, no allocation, no log, no
// state: what went wrong comes back in the result, for the caller to say. Values are
// assembled and split with shifts, independent of the host's byte order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "gateway/modbus/defaults.h"
#include "platform/text_number/text_number.h"

// ---- CRC and reply checks ----

// CRC-16/MODBUS of `bytes` (low byte of the result is sent first).
uint16_t modbus_crc16(std::span<const uint8_t> bytes);
// Stores the CRC of the first body_length bytes, low byte first, in the two bytes behind
// them. The frame must hold body_length + 2 bytes.
void append_modbus_crc(std::span<uint8_t> frame, std::size_t body_length);

// Whether an RTU reply of `length` bytes has at least 6 bytes and a matching CRC.
enum class modbus_rtu_fault {
    none,
    too_short,       // below 6 bytes
    outside_buffer,  // a length beyond the buffer
    crc_mismatch,
};
modbus_rtu_fault modbus_check_rtu_reply(std::span<const uint8_t> reply, long length);
inline bool modbus_rtu_response_is_valid(std::span<const uint8_t> reply, long length)
{
    return modbus_check_rtu_reply(reply, length) == modbus_rtu_fault::none;
}
// True when a TCP read's result is 10 bytes or more.
bool modbus_tcp_response_is_valid(long length);

// What a TCP reply must echo of its request: a stale reply to an earlier request (one the
// PLC answered late) must not pass for this one's.
struct modbus_tcp_expect {
    uint16_t transaction_id = 0;
    int function = 0;
    int byte_count = -1;  // -1: the function has no byte count to check
};
modbus_tcp_expect modbus_tcp_expect_for(std::span<const uint8_t, MODBUS_TCP_READ_SIZE> request);
// True when the `have` bytes gathered (at least 8) answer the expected request: its
// transaction id, and its function (or that function's exception) with the byte count.
bool modbus_tcp_reply_matches(std::span<const uint8_t> reply, long have,
                              const modbus_tcp_expect& expect);
// The size of the TCP frame at the start of `reply` by its MBAP length field (8+ bytes).
long modbus_tcp_frame_size(std::span<const uint8_t> reply);
// True when a TCP write reply of `length` bytes echoes the request's transaction id and
// function with no exception, and holds the whole 12-byte echo.
bool modbus_tcp_write_reply_is_valid(std::span<const uint8_t> reply, long length,
                                     std::span<const uint8_t> request);

// ---- Serial reply lengths ----

// Bytes of the reply to a read: 9 when the data format contains "32", 6 when it contains
// '8', else 7; no format: 0 (the reader then stops after its first read). Alarm tags pass
// "8bit_int".
int modbus_read_reply_size(std::optional<std::string_view> data_format);

// ---- Read requests ----

// Registers (or bits) a read asks for: 2 for the 32-bit formats, else 1.
int modbus_read_quantity(std::optional<std::string_view> data_format);
// Functions 1-4: the reads a tag may use. A tag with any other read function is not asked.
bool modbus_is_read_function(int function);

// The whole request: MBAP header (with `transaction`) and PDU, or PDU and CRC.
void build_modbus_tcp_read(std::span<uint8_t, MODBUS_TCP_READ_SIZE> out, uint16_t transaction,
                           int unit, int function, int address, int quantity);
void build_modbus_rtu_read(std::span<uint8_t, MODBUS_RTU_READ_SIZE> out, int unit, int function,
                           int address, int quantity);

// ---- Decoding ----
// Writes the value text of a reply that passed its check into `text` (which the caller
// zero-fills): "true"/"false" for read functions 1 and 2, else by the data format; an
// unknown format leaves `text` untouched. Data bytes B0-B3 are RTU reply bytes 3-6, TCP
// reply bytes 9-12; bytes at or behind `length` (or the end of `reply`) read as 0.
struct modbus_decoded {
    bool decoded = false;  // false: an unknown data format, no text
    uint32_t bits = 0;     // the assembled value of a 4-byte format, else 0
};
modbus_decoded parse_modbus_rtu_value(std::span<const uint8_t> reply, long length,
                                      int read_function,
                                      std::optional<std::string_view> data_format,
                                      std::span<char, MODBUS_VALUE_TEXT_SIZE> text);
modbus_decoded parse_modbus_tcp_value(std::span<const uint8_t> reply, long length,
                                      int read_function,
                                      std::optional<std::string_view> data_format,
                                      std::span<char, MODBUS_VALUE_TEXT_SIZE> text);

// ---- Write requests ----
// The register or coil a write goes to; `name` (never null) only names it in the caller's log.
struct modbus_write_target {
    int unit = 1;
    int function = 0;  // 5 or 6: single writes; 15 or 16: long writes
    int address = 0;
    std::optional<std::string_view> data_format;
    const char* name = "";
};

// What a value written by `function` (5, 6, 15 or 16) with `data_format` must fit: a coil
// takes a bit; otherwise the format's range (a single register at most 16 bits of it); a
// register of unknown format either 16-bit range; a long write of unknown format or any
// other function has no form.
number_kind modbus_write_kind(int function, std::optional<std::string_view> data_format);

// value_text is the cloud's value (never null). Each zeroes the whole buffer, then fills it
// from the target's function, address and data format; the transaction identifier is
// always 1.
void build_modbus_rtu_single_write(std::span<uint8_t, MODBUS_RTU_SINGLE_WRITE_SIZE> out,
                                   const modbus_write_target& to, const char* value_text);
void build_modbus_rtu_long_write(std::span<uint8_t, MODBUS_RTU_LONG_WRITE_SIZE> out,
                                 const modbus_write_target& to, const char* value_text);
void build_modbus_tcp_single_write(std::span<uint8_t, MODBUS_TCP_SINGLE_WRITE_SIZE> out,
                                   const modbus_write_target& to, const char* value_text);
void build_modbus_tcp_long_write(std::span<uint8_t, MODBUS_TCP_LONG_WRITE_SIZE> out,
                                 const modbus_write_target& to, const char* value_text);

// ---- The 64-bit formats, texts, register bits and scaled values (values.cpp) ----
// The plain decoder above keeps the payload texts of the 18 formats byte for byte; these
// give a tag's value in full for the formats and tag options beyond them.

struct modbus_format;

// Registers a tag reads: 4 for a 64-bit format, `length` for a text, else as
// modbus_read_quantity. The RTU reply then holds 5 + 2 bytes a register (texts and 64-bit
// formats), else as modbus_read_reply_size.
int modbus_tag_quantity(std::optional<std::string_view> data_format, int length);
int modbus_tag_reply_size(std::optional<std::string_view> data_format, int length);

// The data bytes of a register or bit read reply that passed its check: as many as its byte
// count says, never beyond `length` or the buffer.
std::span<const uint8_t> modbus_rtu_data(std::span<const uint8_t> reply, long length);
std::span<const uint8_t> modbus_tcp_data(std::span<const uint8_t> reply, long length);

// A number decoded in full from its data bytes.
struct modbus_number {
    enum class form { signed_integer, unsigned_integer, real };
    form kind = form::signed_integer;
    int64_t integer = 0;
    uint64_t unsigned_integer = 0;
    double real = 0.0;
    double as_double() const;
};
// Any numeric format (not a text); nothing when `data` is shorter than the format's width.
std::optional<modbus_number> modbus_number_of(const modbus_format& f,
                                              std::span<const uint8_t> data);
// The register of a 16-bit format as its byte order assembles it, and bit `bit` (0 the
// least significant) of it; nothing when `data` holds fewer than 2 bytes.
std::optional<uint16_t> modbus_register_of(const modbus_format& f, std::span<const uint8_t> data);
uint16_t modbus_with_bit(uint16_t reg, int bit, bool on);
// The characters of a text over `registers` registers into `out` (2 a register, high byte
// first unless the format is low first), trailing NULs and spaces cut; returns how many.
// Nothing when `data` or `out` is shorter than the registers.
std::optional<std::size_t> modbus_text_of(const modbus_format& f, std::span<const uint8_t> data,
                                          int registers, std::span<char> out);

// Why a read gave no value, judged on the reply the exchange ended with.
enum class modbus_fault { none, no_reply, exception, crc, bad_reply };
struct modbus_reply_fault {
    modbus_fault kind = modbus_fault::none;
    int exception_code = 0;  // with exception
};
// RTU: nothing (<= 0), the PLC's exception to `function` with a good CRC, a CRC that does
// not match a reply of the expected length, or anything else (short, foreign).
modbus_reply_fault modbus_rtu_read_fault(std::span<const uint8_t> reply, long length, int function,
                                         int expected);
// TCP: nothing, the exception to `function` (9 bytes or more), or anything else.
modbus_reply_fault modbus_tcp_read_fault(std::span<const uint8_t> reply, long length, int function);

// ---- Writes of the 64-bit formats and texts (function 16), and of register bits ----

// The eight data bytes of a 64-bit format's value text (a whole number for the integer
// formats, any number for float); nothing when the text is not one that fits.
std::optional<std::array<uint8_t, 8>> modbus_wide_write_data(const modbus_format& f,
                                                             const char* text);
// The 2 x `registers` data bytes of a text, padded with NULs; nothing when it is longer
// or `out` is too short.
std::optional<std::size_t> modbus_text_write_data(const modbus_format& f, std::string_view text,
                                                  int registers, std::span<uint8_t> out);
// A function-16 request writing `data` (an even 2-128 bytes) from `address`; returns the
// frame's length, 0 when the data does not fit. The TCP transaction identifier is 1.
std::size_t build_modbus_rtu_registers_write(
    std::span<uint8_t, MODBUS_RTU_REGISTERS_WRITE_SIZE> out, int unit, int address,
    std::span<const uint8_t> data);
std::size_t build_modbus_tcp_registers_write(
    std::span<uint8_t, MODBUS_TCP_REGISTERS_WRITE_SIZE> out, int unit, int address,
    std::span<const uint8_t> data);
