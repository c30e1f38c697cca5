// Internal interfaces between the files of the cloud link.
//
// Concurrency design: the MQTT thread is the network thread, the only thread that ever
// calls the MQTT library, so library calls on the one client never overlap and need no
// lock of their own. Callbacks run inside its network-loop calls and may publish directly
// (the shadow report). Poller threads do not touch the client: send_mqtt_data queues the
// publish for the network thread and waits for its outcome, so "delivered" means the
// library took the message on a confirmed connection and the following loop call flushed
// it without error. Tag writes, which can block for seconds, are handed to one writer
// thread per PLC and run there in arrival order; the network thread never waits for them.
// Every reconnect runs on the network thread, throttled by one reconnect gate, and each
// successful one restores the subscriptions and asks for the shadow again.
#pragma once

#include <mosquitto.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/cloud/cloud.h"
#include "gateway/core/records.h"

// ---- Topics (cut to 127 characters like the fixed buffers they replace) ----
std::string format_topic(const char* fmt, std::string_view a, std::string_view b = {});
std::string shadow_topic(const char* suffix);  // "$aws/things/<id>/shadow/<suffix>"
std::string write_topic(const plc_config& plc);
std::string telemetry_topic(const plc_config& plc);
int plc_count();  // PLCs the loader started: thread_counter - 1, never below 0

// ---- Network thread (mqtt_thread.cpp) ----
int link_publish_now(const std::string& topic, std::string_view payload, int qos);
// Delivers one message for a thread other than the network thread: 1 delivered, 0 not.
int link_publish_queued(const std::string& topic, std::string_view payload, int qos);

// ---- Reconnect throttle (reconnect_gate.cpp) ----
// One reconnect at a time (the network thread makes them all), at least a second apart,
// with a small jitter while the broker stays away; the pause never grows, so a broker that
// is back is found before the pollers' stores overflow.
struct reconnect_gate {
    int64_t next_allowed_ms = 0;
    int failures = 0;
    uint32_t seed = 0x9e3779b9u;
};
bool gate_may_try(const reconnect_gate& gate, int64_t now_ms);
void gate_record(reconnect_gate& gate, bool connected, int64_t now_ms);
int64_t gate_pause_ms(int failures, uint32_t random);  // pause after `failures` failures

// ---- Shadow (shadow.cpp) ----
void apply_initial_shadow_state(const char* payload);
void apply_shadow_delta(const char* payload);
void report_current_state_to_aws(plc_config& plc);
std::string reported_state_document(const plc_config& plc);

// ---- Messages (messages.cpp) ----
void message_callback(struct mosquitto* mosq, void* userdata, const struct mosquitto_message* msg);
struct tag_write_job {
    int tag_number;
    std::string value;
};
// The writable tags named in a write request's "values", in configuration order.
std::vector<tag_write_job> collect_tag_writes(const plc_config& plc, struct json_object* values);

// The handler set by set_tag_write_handler (messages.cpp).
extern tag_write_fn tag_write_handler;

// ---- Store (publish.cpp) ----
int send_mqtt_data(const std::string& payload, plc_config& plc);
// The store's rules with the delivery step given; send_data_to_orbhub uses send_mqtt_data.
using deliver_fn = int (*)(const std::string& payload, plc_config& plc);
void store_and_forward(std::string payload, unsent_store& unsent_data, plc_config& plc,
                       deliver_fn deliver);
