// Batches: the cycles of all PLCs made within batch_s seconds in one message on
// v1/device/<device>/batch, the text
//   {"device":"<device>","cycles":[{"serial":"<serial>","payload":<payload>},...]}
// in the order made, each payload unchanged. The builder works on the caller's strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `{"device":"<device>","cycles":[`, the device escaped as in the payloads.
std::string batch_head(std::string_view device);
// Appends one cycle's entry (with a comma unless it is the first).
void batch_append(std::string& batch, bool first, std::string_view serial,
                  std::string_view payload);
inline constexpr std::string_view batch_tail = "]}";
// The bytes batch_append would add.
size_t batch_entry_size(bool first, std::string_view serial, std::string_view payload);
