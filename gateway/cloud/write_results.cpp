// The answers to write requests: one small document per request, kept per PLC beside its
// telemetry store and published by the network thread at QoS 1 like the telemetry, so a
// writer thread never waits for the link.
#include <json-c/json.h>

#include <array>

#include "gateway/cloud/cloud_link.h"
#include "gateway/cloud/cloud_names.h"
#include "gateway/cloud/json_doc.h"
#include "gateway/cloud/telemetry_store.h"
#include "platform/json_text/json_text.h"

namespace {

// Results are short (under 300 bytes unless a value is a long text): this holds more than
// the writer's queue of 64 requests could answer.
constexpr size_t RESULT_STORE_BYTES = 32 * 1024;

std::array<plc_store, MAX_PLCS> result_stores;

int slot_of(const plc_config& plc)
{
    for (int i = 0; i < MAX_PLCS; ++i)
        if (all_plcs_cfg[i] == &plc)
            return i;
    return -1;
}

void quoted(std::string& out, std::string_view text)
{
    out += '"';
    append_json_escaped(out, text);
    out += '"';
}

}  // namespace

std::string result_json_value(std::string_view json)
{
    std::string out;
    json_doc doc(json_tokener_parse(std::string(json).c_str()));
    switch (doc.obj ? json_object_get_type(doc.obj) : json_type_null) {
        case json_type_string:
            quoted(out, std::string_view(json_object_get_string(doc.obj),
                                         static_cast<size_t>(json_object_get_string_len(doc.obj))));
            break;
        case json_type_int:
        case json_type_double:
        case json_type_boolean:
            out = json;  // json-c's text of a number or a boolean: plain ASCII
            break;
        default:
            // null, an object or an array (refused by the writer) or no JSON at all: its
            // text, as a string.
            if (doc.obj)
                quoted(out, json);
            else
                out = "null";
            break;
    }
    return out;
}

std::string write_result_document(std::string_view tag_id, std::string_view value_json,
                                  std::string_view result, std::string_view request_id)
{
    std::string out = "{\"tag\":";
    std::string key = "tag.";
    key += tag_id;
    quoted(out, key);
    out += ",\"value\":";
    out += result_json_value(value_json);
    out += ",\"result\":";
    quoted(out, result);
    if (!request_id.empty()) {
        out += ",\"id\":";
        out += result_json_value(request_id);
    }
    out += '}';
    return out;
}

std::string result_topic(const plc_config& plc)
{
    std::string_view serial =
        plc.orb_asset_serial ? std::string_view(*plc.orb_asset_serial) : std::string_view();
    return format_topic(cloud_names::result_format,
                        plc.orb_device_id ? std::string_view(*plc.orb_device_id) : "", serial);
}

plc_store& result_store_of(int slot)
{
    return result_stores[static_cast<size_t>(slot)];
}

void send_write_result(plc_config& plc, int tag_number, std::string_view value_json,
                       std::string_view request_id, const char* result)
{
    if (mqtt_settings.write_results != 1 || tag_number < 0 || tag_number >= plc.tag_count ||
        !plc.tags[static_cast<size_t>(tag_number)])
        return;
    const int slot = slot_of(plc);
    if (slot < 0)
        return;
    const tag_config& tag = *plc.tags[static_cast<size_t>(tag_number)];
    std::string doc =
        write_result_document(text_or_empty(tag.tag_id), value_json, result, request_id);
    {
        std::lock_guard lock(store_mutex);
        store_push(result_stores[static_cast<size_t>(slot)],
                   stored_payload{std::move(doc), next_store_seq()}, RESULT_STORE_BYTES);
    }
    wake_network_thread();
}
