// The entry values of a valid ferrox reply, shared by the TCP and the serial backend.
#pragma once

#include <cstdint>
#include <span>

#include "gateway/polling/backend.h"

// The value of a reply's data bytes (from d0 on) as a tag entry: bare for TCP, quoted
// for the serial kind, as their payloads have always carried them. A numeric value whose
// tag is scaled (`options`) is a JSON number over either transport.
tag_value ferrox_entry_value(int type_code, std::span<const uint8_t> data, bool quoted,
                             const tag_value_options* options = nullptr);
// The state bit of an alarm tag: only bit operands carry one.
alert_bit ferrox_alert_bit(int type_code, std::span<const uint8_t> data);
