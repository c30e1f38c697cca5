// Internal interfaces between the files of the cloud link.
//
// Concurrency design: the MQTT thread is the network thread, the only thread that ever
// calls the MQTT library, so library calls on the one client never overlap and need no
// lock of their own. Its state is its own (mqtt_link.h). Callbacks run inside its
// network-loop calls and may publish directly (the shadow report, link_publish_now).
// Poller threads never touch the client and never wait for the link:
// send_data_to_orbhub appends the payload to the PLC's telemetry store (publish.cpp,
// under store_mutex, the oldest dropped when it is full), wakes the network thread through
// its eventfd and returns. The network thread publishes the stores oldest first, paced and
// with a bounded number in flight; with QoS 1 a payload leaves its store on the broker's
// PUBACK (with QoS 0 once the library wrote it), and a lost link puts what was in flight
// back in front of its store, so nothing counts as sent that the broker did not take; what
// is not delivered on its first try goes to the spool (spool.cpp). Tag writes, which can block for
// seconds, are handed to one writer thread per PLC and run there in arrival order; the
// network thread never waits for them. Every reconnect runs on the network thread,
// throttled by one reconnect gate, and each successful one restores the subscriptions and
// asks for the shadow again.
#pragma once

#include <mosquitto.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/cloud/cloud.h"
#include "gateway/records/records.h"

// ---- Topics (cut to 127 characters like the fixed buffers they replace) ----
std::string format_topic(const char* fmt, std::string_view a, std::string_view b = {});
std::string shadow_topic(const char* suffix);  // "$aws/things/<id>/shadow/<suffix>"
std::string write_topic(const plc_config& plc);
std::string telemetry_topic(const plc_config& plc);
std::string result_topic(const plc_config& plc);  // telemetry_topic + "/result"
std::string batch_topic();                        // "v1/device/<id>/batch"

// ---- Network thread (mqtt_loop.cpp) ----
// Publishes at once on the network thread (from a callback or the loop); from any other
// thread it is refused with MOSQ_ERR_NO_CONN.
int link_publish_now(const std::string& topic, std::string_view payload, int qos);

// ---- The running loop's wait (loop_wait.cpp) ----
// Each timed duty of the running loop as the time (ms, steady clock) it next needs a pass;
// no_deadline while it waits for nothing timed. Everything else that needs a pass (a
// packet, a queued payload, a health change, the stop) ends the wait on its descriptor.
inline constexpr int64_t no_deadline = INT64_MAX;
struct loop_deadlines {
    int64_t connack = no_deadline;      // a CONNECT is out: when it counts as unanswered
    int64_t reconnect = no_deadline;    // no connection: when the gate lets an attempt through
    int64_t publish = no_deadline;      // a backlog waits: the end of the publish gap
    int64_t puback = no_deadline;       // telemetry in flight: when the link counts as half-open
    int64_t resubscribe = no_deadline;  // subscriptions unacknowledged: when they go out again
    int64_t health = no_deadline;       // a health report held back: the end of its gap
    int64_t spool = no_deadline;        // a first try's end, or the spool's next sync
    int64_t keepalive = no_deadline;    // a connection: the library's next keep-alive check
};
// How long the loop may sleep at now_ms: until the nearest deadline (0 once one is past),
// at most idle_wait_ms.
int loop_wait_ms(const loop_deadlines& d, int64_t now_ms);

// ---- Connection gate (reconnect_gate.cpp) ----
// Every connection attempt of the client, from set-up or the running loop, passes here:
// after a failed attempt or a lost connection the next one waits
// 1.5 s + random(0, min(max_s, 2 s x 2^failures)); failures are forgotten only after 30 s
// connected; never two attempts within a second.
struct reconnect_gate {
    int64_t next_allowed_ms = 0;
    int64_t last_attempt_ms = -1000000;
    int64_t connected_since_ms = -1;
    int failures = 0;
    int max_s = 120;
    int64_t attempts = 0;
    uint32_t seed = 0x9e3779b9u;
};
int64_t gate_wait_ms(int failures, int max_s, uint32_t random);
bool gate_may_try(const reconnect_gate& gate, int64_t now_ms);
uint32_t gate_random(reconnect_gate& gate);
void gate_attempt(reconnect_gate& gate, int64_t now_ms);    // a CONNECT goes out now
void gate_failed(reconnect_gate& gate, int64_t now_ms);     // refused, unanswered or lost
void gate_connected(reconnect_gate& gate, int64_t now_ms);  // the broker accepted
void gate_tick(reconnect_gate& gate, int64_t now_ms);       // forgets failures after 30 s up

// ---- Shadow (shadow.cpp) ----
void apply_initial_shadow_state(const char* payload);
// Applies a delta to every PLC and reports the new state of each PLC whose periods it
// changed; returns those PLCs' slots (bit i for slot i).
unsigned apply_shadow_delta(const char* payload);
void report_current_state_to_aws(plc_config& plc);
std::string reported_state_document(const plc_config& plc);

// The PLCs' health in the reported state: each PLC on change, at most once per
// health_report_gap_ms, and once after every (re)connect. Network thread only.
struct health_reporter {
    std::array<uint32_t, MAX_PLCS> reported{};  // the changes count last sent
    std::array<int64_t, MAX_PLCS> last_ms{};    // when it was sent
    std::array<bool, MAX_PLCS> sent_once{};     // anything sent yet (on this connection)
    int64_t next_ms = no_deadline;              // set by report_health: its next pass with work
};
// True when the slot's health `h` is to be reported at now_ms; then it counts as reported.
bool health_due(health_reporter& r, int slot, const plc_health& h, int64_t now_ms);
// When health_due would next let `h` through without a new change (the end of the gap of
// a change held back), or no_deadline when it waits for a change.
int64_t health_held_until(const health_reporter& r, int slot, const plc_health& h);
// After a (re)connect: every known health goes out again (within the gap).
void health_resend_all(health_reporter& r);
// {"state":{"reported":{...}}} with the three keys of each PLC (error null while online).
std::string health_document(const std::vector<std::pair<const plc_config*, plc_health>>& items);
// Reports what health_due lets through, in one update; returns the PLCs reported. Sets
// r.next_ms: the end of the nearest gap still holding a change back, or a retry
// health_retry_ms on when the library refused the update.
int report_health(health_reporter& r, int64_t now_ms);

// ---- Messages (messages.cpp) ----
void message_callback(struct mosquitto* mosq, void* userdata, const struct mosquitto_message* msg);
struct tag_write_job {
    int tag_number;
    std::string value;
};
// A write request's "id" (a string or a number) as its JSON text; empty when it has none.
std::string request_id_of(struct json_object* request);
// The writable tags named in a write request's "values", in configuration order.
std::vector<tag_write_job> collect_tag_writes(const plc_config& plc, struct json_object* values);

// The handler set by set_tag_write_handler (messages.cpp).
extern tag_write_fn tag_write_handler;

// ---- Telemetry stores (publish.cpp), guarded by store_mutex ----
struct plc_store;
extern std::mutex store_mutex;
plc_store& store_of(int slot);  // the store of the PLC in all_plcs_cfg[slot]
size_t store_limit_bytes();     // store_kb in bytes
uint64_t next_store_seq();      // under store_mutex
void wake_network_thread();     // a payload was queued
int network_wake_fd();          // the eventfd the network thread polls
// The end of a drop episode: one message saying how many payloads were dropped.
void report_drops(plc_store& s, const plc_config& plc);

// ---- Write results (write_results.cpp), guarded by store_mutex like the telemetry ----
// Each PLC's results waiting or in flight; never spooled (an answer is of use only while
// its request is fresh). Published before the telemetry, always at QoS 1.
plc_store& result_store_of(int slot);
// A request's value or id (its JSON text) as the result carries it: a string re-escaped by
// the rule "checked UTF-8", a number or boolean as it came, anything else as a string.
std::string result_json_value(std::string_view json);
// {"tag":"tag.<id>","value":...,"result":"...","id":...}, "id" only when the request had one.
std::string write_result_document(std::string_view tag_id, std::string_view value_json,
                                  std::string_view result, std::string_view request_id);

// ---- Spool (spool.cpp), network thread only ----
void spool_read_back();  // before the first connection: the spools go into the stores
// Moves each spool's confirmed-up-to mark (empties a spool whose payloads were all
// confirmed), appends the payloads not delivered on their first try (made while the link is
// down, sent again, or unconfirmed after spool_first_try_ms), syncs at most every 10 s.
// Called on every pass of the set-up and running loops. Returns when it next has timed
// work (a first try running out, a sync due), or no_deadline.
int64_t spool_tick(int64_t now, bool link_up);
