// Incoming cloud messages (shadow get/accepted, shadow delta, write-to-asset) with fuzzed
// payloads, through the message callback as the MQTT library calls it, against two PLCs
// with writable, read-only and half-configured tags. Nothing reaches a network: this target
// provides the two exits of the message handling itself, the tag write queue and the
// immediate publish, and records what arrives there. Checks: every queued write names a
// writable tag of the addressed PLC with the very value the request gave it, once; GET_DATA
// only from its opcode; no write from any other topic; the shadow topics change only the
// periods and publish only a well-formed report on the update topic.
#include <json-c/json.h>
#include <mosquitto.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/cloud/cloud_link.h"

void record_tag_write(int plc_index, plc_config& plc, int tag_number, std::string value,
                      std::string request_id);

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

struct queued_write {
    int plc_index;
    const plc_config* plc;
    tag_write_job job;
};

struct sent_publish {
    std::string topic;
    std::string payload;
    int qos;
};

std::vector<queued_write> writes;
std::vector<sent_publish> publishes;

constexpr const char* device_id = "dev-1";
constexpr int initial_tags_period = 60;
constexpr int initial_alarms_period = 20;

struct tag_row {
    const char* tag_id;  // null: option missing
    const char* access;  // null: option missing
};

// PLC 0 and PLC 1 share tag id "1" so that a write to one must not reach the other. Tags as
// the loader keeps them: a tag id is always there, though it may be empty (key "tag.").
const std::array<std::array<tag_row, 5>, 2> tag_table = {{
    {{{"1", "RW"}, {"2", "RO"}, {"3", "RW"}, {"4", nullptr}, {"", "RW"}}},
    {{{"1", "RW"}, {"7", "RO"}, {"8", "rw"}, {"9", "RW"}, {"10", ""}}},
}};

std::array<plc_config, 2> plcs;

void set_up_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    mqtt_settings.orb_device_id = device_id;
    const char* serials[] = {"SN-A", "SN-B"};
    for (int i = 0; i < 2; ++i) {
        plc_config& plc = plcs[i];
        plc.serial_number = serials[i];
        plc.orb_asset_serial = &*plc.serial_number;
        plc.orb_device_id = device_id;
        plc.tag_interval_name = std::string("asset.") + serials[i] + ".tag.publish.interval.sec";
        plc.alert_interval_name =
            std::string("asset.") + serials[i] + ".alert.publish.interval.sec";
        for (const tag_row& row : tag_table[i]) {
            auto tag = create_tag_config();
            if (row.tag_id)
                tag->tag_id = row.tag_id;
            if (row.access)
                tag->access = row.access;
            plc.tags[plc.tag_count++] = std::move(tag);
        }
        all_plcs_cfg[i] = &plc;
    }
    set_plc_count(2);
    set_tag_write_handler(record_tag_write);
}

void reset_state()
{
    writes.clear();
    publishes.clear();
    mqtt_settings.shadow_initiated = 0;
    for (plc_config& plc : plcs) {
        plc.shared.tags_period = initial_tags_period;
        plc.shared.alarms_period = initial_alarms_period;
        plc.shared.getdata_requested = 0;
        plc.shared.next_tag_read_time = 0;
        plc.shared.next_alert_read_time = 0;
    }
}

json_object* member(json_object* obj, const char* name)
{
    json_object* out = nullptr;
    if (!obj || !json_object_is_type(obj, json_type_object) ||
        !json_object_object_get_ex(obj, name, &out))
        return nullptr;
    return out;
}

// The value a write request gives the tag, as the text the writer receives.
bool requested_value(json_object* values, const tag_config& tag, std::string& out)
{
    if (!tag.tag_id)
        return false;
    json_object* v = member(values, ("tag." + *tag.tag_id).c_str());
    const char* text = v ? json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN) : nullptr;
    if (!text)
        return false;
    out = text;
    return true;
}

void check_write_request(int addressed, const char* payload)
{
    json_object* doc = json_tokener_parse(payload);
    json_object* values = member(doc, "values");
    std::array<bool, MAX_TAGS> seen{};
    for (const queued_write& w : writes) {
        check(w.plc_index == addressed && w.plc == &plcs[addressed]);
        const int k = w.job.tag_number;
        check(k >= 0 && k < plcs[addressed].tag_count && !seen[k]);
        seen[k] = true;
        const tag_config& tag = *plcs[addressed].tags[k];
        check(tag.access && *tag.access == "RW");
        std::string want;
        check(requested_value(values, tag, want) && want == w.job.value);
    }
    // Every writable tag the request names is written.
    for (int k = 0; k < plcs[addressed].tag_count; ++k) {
        const tag_config& tag = *plcs[addressed].tags[k];
        std::string want;
        if (tag.access && *tag.access == "RW" && requested_value(values, tag, want))
            check(seen[k]);
    }
    json_object* op = member(values, "$sys$.opcode");
    const char* op_text = op ? json_object_get_string(op) : nullptr;
    const bool getdata = op_text && std::strcmp(op_text, "GET_DATA") == 0;
    for (int i = 0; i < 2; ++i)
        check(plcs[i].shared.getdata_requested == (i == addressed && getdata ? 1 : 0));
    if (doc)
        json_object_put(doc);
}

void check_report(const sent_publish& p)
{
    check(p.topic == std::string("$aws/things/") + device_id + "/shadow/update" && p.qos == 1);
    json_object* doc = json_tokener_parse(p.payload.c_str());
    json_object* reported = member(member(doc, "state"), "reported");
    check(reported && json_object_object_length(reported) == 2);
    // The report is of one PLC and holds its periods as they now stand.
    bool matched = false;
    for (const plc_config& plc : plcs) {
        json_object* t = member(reported, plc.tag_interval_name->c_str());
        json_object* a = member(reported, plc.alert_interval_name->c_str());
        if (t && a) {
            matched = json_object_get_int(t) == plc.shared.tags_period &&
                      json_object_get_int(a) == plc.shared.alarms_period;
            break;
        }
    }
    check(matched);
    json_object_put(doc);
}

void check_unchanged_periods()
{
    for (const plc_config& plc : plcs)
        check(plc.shared.tags_period == initial_tags_period &&
              plc.shared.alarms_period == initial_alarms_period);
}

}  // namespace

// The two exits of message handling, replaced by recorders: the write handler the daemon
// wires in, and the network thread's publish.
void record_tag_write(int plc_index, plc_config& plc, int tag_number, std::string value,
                      std::string /*request_id*/)
{
    writes.push_back({plc_index, &plc, tag_write_job{tag_number, std::move(value)}});
}

int link_publish_now(const std::string& topic, std::string_view payload, int qos)
{
    publishes.push_back({topic, std::string(payload), qos});
    return MOSQ_ERR_SUCCESS;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    set_up_once();
    reset_state();
    enum { delta, accepted, write_a, write_b, write_unknown, update, topic_kinds };
    const std::string topics[topic_kinds] = {
        std::string("$aws/things/") + device_id + "/shadow/update/delta",
        std::string("$aws/things/") + device_id + "/shadow/get/accepted",
        std::string("v1/device/") + device_id + "/toasset/SN-A/tag",
        std::string("v1/device/") + device_id + "/toasset/SN-B/tag",
        std::string("v1/device/") + device_id + "/toasset/SN-C/tag",
        std::string("$aws/things/") + device_id + "/shadow/update",
    };
    const int kind = data[0] % topic_kinds;
    std::string topic = topics[kind];
    // The payload exactly as the library hands it over: counted, with a NUL after it.
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    mosquitto_message msg{};
    msg.topic = topic.data();
    msg.payload = body.data();
    msg.payloadlen = static_cast<int>(body.size());
    msg.qos = 1;
    message_callback(nullptr, &mqtt_settings, &msg);

    const bool is_write = kind == write_a || kind == write_b;
    if (is_write && !body.empty())
        check_write_request(kind == write_a ? 0 : 1, body.c_str());
    else
        check(writes.empty() && plcs[0].shared.getdata_requested == 0 &&
              plcs[1].shared.getdata_requested == 0);
    if (kind == delta && !body.empty()) {
        check(publishes.size() <= plcs.size());
        for (const sent_publish& p : publishes)
            check_report(p);
        for (const plc_config& plc : plcs)
            check(plc.shared.alarms_period != 0);
    } else {
        check(publishes.empty());
    }
    if (kind == accepted && !body.empty())
        check(mqtt_settings.shadow_initiated == 1);
    else
        check(mqtt_settings.shadow_initiated == 0);
    if (kind != delta && kind != accepted)
        check_unchanged_periods();
    return 0;
}
