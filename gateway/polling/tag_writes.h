// Tag writes from the cloud: one writer thread per PLC runs that PLC's writes in arrival
// order, each through its backend's write exchange on the same way the poller uses.
#pragma once

#include <string>

#include "gateway/records/records.h"

inline constexpr int WRITE_QUEUE_LIMIT = 64;  // pending tag writes per PLC

// Queues a write of `value` to tag `tag_number` of the PLC in slot plc_index; starts the
// PLC's writer thread with the first write. Never blocks on the PLC.
void queue_tag_write(int plc_index, plc_config& plc, int tag_number, std::string value);

// One write, on the calling thread: true when the PLC confirmed it with a valid reply. A
// write that got none is logged at threshold 0 with the PLC and the tag.
bool write_tag_to_plc(plc_config& plc, int tag_number, const char* value);
