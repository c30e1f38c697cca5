// The Modbus client codec: RTU and TCP request builders, the RTU CRC, reply checks, the
// serial reply readers and the decoding of the 18 data formats. Every function works on the
// caller's buffers, allocates nothing and, apart from a tag's transaction_id, keeps no
// state. Values are assembled and split with shifts, independent of the host's byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "gateway/core/records.h"
#include "gateway/modbus/defaults.h"

// ---- CRC and reply checks ----

// CRC-16/MODBUS of `bytes` (low byte of the result is sent first).
uint16_t modbus_crc16(std::span<const uint8_t> bytes);
// Stores the CRC of the first body_length bytes, low byte first, in the two bytes behind
// them. The frame must hold body_length + 2 bytes.
void append_modbus_crc(std::span<uint8_t> frame, std::size_t body_length);

// True when an RTU reply of `length` bytes has at least 6 bytes and a matching CRC. A length
// beyond the buffer is invalid.
bool modbus_rtu_response_is_valid(std::span<const uint8_t> reply, long length);
// True when a TCP read's result is 10 bytes or more.
bool modbus_tcp_response_is_valid(long length);

// ---- Serial reply readers ----
// Both sleep plc.shared.serial_response_wait microseconds, then make at most 10 reads on `fd`,
// sleeping plc.timeout x 100 ms after each round that did not complete the reply. They
// return the number of bytes gathered (0 when the line stayed silent); never more than 100.

// Reply to a read request: 9 bytes expected when data_format contains "32", 6 when it
// contains '8', else 7; no format: stops after the first read. Alarm tags pass "8bit_int".
int read_modbus_plc_response(int fd, std::span<uint8_t, MODBUS_RTU_REPLY_SIZE> reply,
                             const plc_config& plc, std::optional<std::string_view> data_format);
// Reply to a write request: complete at 8 bytes or more.
int read_modbus_write_response(int fd, std::span<uint8_t, MODBUS_RTU_REPLY_SIZE> reply,
                               const plc_config& plc);

// ---- Read requests ----
// Each dumps the record to the log. The tag builders write nothing and return false when
// read_function is outside 1-4 (the caller's zeroed buffer stays all zero); the TCP tag
// builder advances the tag's transaction_id before it writes it. Alarm tags use their
// data_type as the function code and always carry transaction identifier 1. All return
// false (buffer untouched) when the index names no record.

bool build_modbus_tcp_tag_request(std::span<uint8_t, MODBUS_TCP_READ_SIZE> out, plc_config& plc,
                                  int tag_index);
bool build_modbus_tcp_alert_request(std::span<uint8_t, MODBUS_TCP_READ_SIZE> out,
                                    const plc_config& plc, int alert_index);
bool build_modbus_rtu_tag_request(std::span<uint8_t, MODBUS_RTU_READ_SIZE> out,
                                  const plc_config& plc, int tag_index);
bool build_modbus_rtu_alert_request(std::span<uint8_t, MODBUS_RTU_READ_SIZE> out,
                                    const plc_config& plc, int alert_index);

// ---- Decoding ----
// Writes the value text of a reply that passed its check into `text` (which the caller
// zero-fills): "true"/"false" for read functions 1 and 2, else by the tag's data_format;
// an unknown format leaves `text` untouched. Data bytes B0-B3 are RTU reply bytes 3-6, TCP
// reply bytes 9-12; bytes at or behind `length` (or the end of `reply`) read as 0.
void parse_modbus_rtu_value(std::span<const uint8_t> reply, long length, const tag_config& tag,
                            std::span<char, MODBUS_VALUE_TEXT_SIZE> text);
void parse_modbus_tcp_value(std::span<const uint8_t> reply, long length, const tag_config& tag,
                            std::span<char, MODBUS_VALUE_TEXT_SIZE> text);

// ---- Write requests ----
// value_text is the cloud's value (never null). Each zeroes the whole buffer, then fills it
// from the tag's write_function, address and data_format; the transaction identifier is
// always 1. False (buffer zeroed) only when the index names no record.

bool build_modbus_rtu_single_write(std::span<uint8_t, MODBUS_RTU_SINGLE_WRITE_SIZE> out,
                                   const plc_config& plc, int tag_index, const char* value_text);
bool build_modbus_rtu_long_write(std::span<uint8_t, MODBUS_RTU_LONG_WRITE_SIZE> out,
                                 const plc_config& plc, int tag_index, const char* value_text);
bool build_modbus_tcp_single_write(std::span<uint8_t, MODBUS_TCP_SINGLE_WRITE_SIZE> out,
                                   const plc_config& plc, int tag_index, const char* value_text);
bool build_modbus_tcp_long_write(std::span<uint8_t, MODBUS_TCP_LONG_WRITE_SIZE> out,
                                 const plc_config& plc, int tag_index, const char* value_text);
