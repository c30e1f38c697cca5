// The cloud link's entry points used by the rest of the gateway: the MQTT thread, publish
// (the pollers' hand-over of a payload) and the handler that takes write requests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/records/records.h"

// A tag write request from the cloud for the PLC in slot plc_index (of all_plcs_cfg): the
// tag's index in its record, the value as the request's JSON text (520, "520", true) and
// the request's "id" as its JSON text (a string or a number; empty when it had none). Must
// not block: it runs on the MQTT thread.
using tag_write_fn = void (*)(int plc_index, plc_config& plc, int tag_number, std::string value,
                              std::string request_id);

// Where write requests go; set once before the MQTT thread starts (null: they are dropped).
void set_tag_write_handler(tag_write_fn handler);

// The MQTT thread (its argument is not used), for the PLCs in slots 0 to plc_count() - 1 of
// all_plcs_cfg; returns once the gateway is stopping (gateway/records/stop.h), after
// sending DISCONNECT.
void* main_mqtt_thread(void* arg);

// For the stop, after request_stop(): wakes the MQTT thread and waits up to limit_ms for
// its DISCONNECT; true when it was sent, or when there is no MQTT thread.
bool mqtt_stop(int limit_ms);

// Queues `payload` for the PLC's telemetry topic in the PLC's store and returns at once;
// the MQTT thread sends it when the link allows, oldest first. Any thread may call it.
void send_data_to_orbhub(std::string payload, plc_config& plc);

// The answer to one write request, once its write is done or refused: queued for the PLC's
// result topic (published at QoS 1 by the MQTT thread) and returns at once; nothing while
// general_settings write_results is not 1. `value_json` and `request_id` as the handler got
// them, `result` "ok" or the reason. Any thread may call it.
void send_write_result(plc_config& plc, int tag_number, std::string_view value_json,
                       std::string_view request_id, const char* result);

// What the PLC's store holds (in flight first, then waiting), oldest first.
std::vector<std::string> stored_telemetry(int slot);

// The PLC's telemetry counts since the start, for the status file.
struct telemetry_counts {
    uint64_t held = 0;  // in the store now, unconfirmed
    uint64_t stored = 0;
    uint64_t dropped = 0;
    uint64_t sent = 0;
    uint64_t results_sent = 0;  // write results the broker confirmed
};
telemetry_counts telemetry_counts_of(int slot);

// The link as the status file shows it; any thread may ask.
struct link_status {
    bool up = false;
    int64_t since = 0;       // seconds since 1970 of the last change of up, 0: never up or down yet
    int64_t since_mono = 0;  // the same moment on the monotonic clock, for its age
    int64_t attempts = 0;    // connection attempts since the start
    const char* last_error;  // the last failure, "" when none yet
};
link_status cloud_link_status();
