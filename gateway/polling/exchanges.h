// One tag or alert exchange per poller kind: build the request, send it, collect and judge
// the reply, and hand back the entry value (tags) or the state bit (alerts). Nothing here
// keeps state beyond the item; the socket or serial descriptor is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "gateway/core/records.h"

// The JSON value of a tag's entry, or nothing when the item gave no value (no or invalid
// reply, an operand type or data format without a decoding).
using tag_value = std::optional<std::string>;
// An alert's state bit (0 or 1), or nothing when the reply was missing or invalid or the
// alert's data_type carries no state bit.
using alert_bit = std::optional<int>;

tag_value modbus_tcp_read_tag(plc_config& plc, int sock, int index);
alert_bit modbus_tcp_read_alert(plc_config& plc, int sock, int index);
tag_value ferrox_tcp_read_tag(plc_config& plc, int sock, int index);
alert_bit ferrox_tcp_read_alert(plc_config& plc, int sock, int index);
tag_value modbus_rtu_read_tag(plc_config& plc, int fd, int index);
alert_bit modbus_rtu_read_alert(plc_config& plc, int fd, int index);
tag_value ferrox_serial_read_tag(plc_config& plc, int fd, int index);
alert_bit ferrox_serial_read_alert(plc_config& plc, int fd, int index);

// ---- Keeping replies with their requests ----

// True when a ferrox reply frame (from its header on: serial reply byte 0, TCP byte 6) of
// `length` bytes is exactly header, the data block its header announces and the trailer,
// and that block holds the bytes `type_code` is decoded from. The data checksum is a plain
// byte sum: it cannot see a zero byte dropped or doubled on a noisy line, while the announced
// length is under the header checksum. Logs a refusal (verbosity above 2).
bool ferrox_reply_is_whole(std::span<const uint8_t> frame, long length, int type_code);

// Drops whatever waits unread on a serial line (a late reply to an earlier request, line
// noise); returns the number of bytes dropped.
int flush_serial_input(int fd);
// After an attempt without a valid reply: drops what still arrives until the line has been
// quiet for a moment (bounded), so that a reply on its way (one the reader stopped waiting
// for) cannot pass for the next request's. Returns the number of bytes dropped.
int settle_serial_line(int fd);
// The same as flush_serial_input for a connected socket, without blocking.
int drain_socket(int sock);

// What the reply to one Modbus TCP read request must carry.
struct modbus_tcp_expect {
    uint16_t transaction_id = 0;
    uint8_t function = 0;
    int byte_count = -1;  // of a normal reply; -1: not checked
};
// The expectation for a 12-byte read request as built.
modbus_tcp_expect modbus_tcp_expect_for(std::span<const uint8_t, 12> request);

// Reads the reply to a Modbus TCP request into `reply`, passing over (and logging) whole
// replies that belong to another request: another transaction identifier, function code or
// byte count. Each read is bounded by the socket's receive time-out; at most a few stale
// replies are passed over. Returns the length of what starts at reply[0] (the matching reply,
// or a fragment too short to judge), or the last read's result (0 or negative) when nothing
// usable came.
long read_modbus_tcp_reply(int sock, std::span<uint8_t> reply, const modbus_tcp_expect& expect);
