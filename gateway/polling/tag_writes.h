// Tag writes from the cloud: one writer thread per PLC runs that PLC's writes in arrival
// order, each through its backend's write exchange on the same way the poller uses.
#pragma once

#include <string>
#include <string_view>

#include "gateway/records/records.h"

inline constexpr int WRITE_QUEUE_LIMIT = 64;  // pending tag writes per PLC

// Queues a write of `value` to tag `tag_number` of the PLC in slot plc_index; starts the
// PLC's writer thread with the first write. Never blocks on the PLC. `request_id`: the
// request's "id" as its JSON text (empty: none), handed back with the write's result.
void queue_tag_write(int plc_index, plc_config& plc, int tag_number, std::string value,
                     std::string request_id = {});

// Where each write's result goes once it is done, refused or dropped: "ok", or why not
// ("refused: out of range", "refused: bad value", "queue full", "no writer",
// "no connection", "no reply", "bad reply", "crc", "exception 03", "register changed",
// "bit read failed", "no request form"). With the value and the id as the request gave
// them. Must not block; set once before the first write (null: no results).
using write_result_fn = void (*)(plc_config& plc, int tag_number, std::string_view value,
                                 std::string_view request_id, const char* result);
void set_write_result_handler(write_result_fn handler);

// One write, on the calling thread: true when the PLC confirmed it with a valid reply. A
// write that got none is logged at threshold 0 with the PLC and the tag.
bool write_tag_to_plc(plc_config& plc, int tag_number, const char* value);
// The same, giving "ok" or why the write was not confirmed (the texts above).
std::string write_tag_with_result(plc_config& plc, int tag_number, const char* value);
