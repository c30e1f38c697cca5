// The batch message's text (batch.h).
#include "gateway/cloud/batch.h"

#include "platform/json_text/json_text.h"

// Builds a batch message piece by piece in the caller's string: batch_head first, one batch_append
// per cycle, then batch_tail.
std::string batch_head(std::string_view device)
{
    std::string head = "{\"device\":\"";
    append_json_escaped(head, device);
    head += "\",\"cycles\":[";
    return head;
}

void batch_append(std::string& batch, bool first, std::string_view serial, std::string_view payload)
{
    if (!first)
        batch += ',';
    batch += "{\"serial\":\"";
    append_json_escaped(batch, serial);
    batch += "\",\"payload\":";
    batch += payload;
    batch += '}';
}

size_t batch_entry_size(bool first, std::string_view serial, std::string_view payload)
{
    std::string escaped;
    append_json_escaped(escaped, serial);
    // 11 and 12 are the lengths of the literals batch_append writes, so both change together.
    return (first ? 0 : 1) + 11 + escaped.size() + 12 + payload.size() + 1;
}
