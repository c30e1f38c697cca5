// The codecs report by their results; the pollers say them in the log here, in the words
// the log has always used. Each function does what the codec call it names does, and logs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "gateway/ferrox/ferrox.h"
#include "gateway/modbus/modbus.h"

// ---- ferrox ----

// ferrox_reply_is_whole, saying why a reply is refused.
bool logged_ferrox_reply_is_whole(std::span<const uint8_t> frame, long length, int type_code);
// "PARSED RESPONSE VALUE - ..." for a decoded value.
void log_ferrox_value(const ferrox_value& value);
// A write builder's result: the request and the target before the build, the refusal after.
void log_ferrox_write_request(const ferrox_write_target& to, const char* value_text);
void log_ferrox_write_refusal(const ferrox_write_target& to, ferrox_write_refusal refusal);

// ---- Modbus ----

bool logged_modbus_rtu_response_is_valid(std::span<const uint8_t> reply, long length);
bool logged_modbus_tcp_response_is_valid(long length);
int logged_modbus_read_quantity(std::optional<std::string_view> data_format);
int logged_modbus_read_reply_size(std::optional<std::string_view> data_format);
modbus_decoded logged_parse_modbus_rtu_value(std::span<const uint8_t> reply, long length,
                                             int read_function,
                                             std::optional<std::string_view> data_format,
                                             std::span<char, MODBUS_VALUE_TEXT_SIZE> text);
modbus_decoded logged_parse_modbus_tcp_value(std::span<const uint8_t> reply, long length,
                                             int read_function,
                                             std::optional<std::string_view> data_format,
                                             std::span<char, MODBUS_VALUE_TEXT_SIZE> text);
// A built write request: its bytes (and the CRC of a long RTU write).
void log_modbus_write_request(std::span<const uint8_t> request, bool tcp);
