// Reading a Modbus TCP reply that belongs to its request, exposed for the unit tests.
#pragma once

#include <span>

#include "gateway/modbus/modbus.h"

// Reads the reply to a Modbus TCP request into `reply`, passing over (and logging) whole
// replies that belong to another request: another transaction identifier, function code or
// byte count. Each read is bounded by the socket's receive time-out; at most a few stale
// replies are passed over. Returns the length of what starts at reply[0] (the matching reply,
// or a fragment too short to judge), or the last read's result (0 or negative) when nothing
// usable came.
long read_modbus_tcp_reply(int sock, std::span<uint8_t> reply, const modbus_tcp_expect& expect);
// Replies of another request this thread has passed over so far (a count that only grows).
int modbus_tcp_stale_replies();
