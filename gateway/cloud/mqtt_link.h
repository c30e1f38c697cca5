// The MQTT thread's own state and the steps of its three jobs: the set-up (mqtt_setup.cpp:
// the client, its TLS and options, the connection, the subscriptions, the first shadow),
// the running loop (mqtt_loop.cpp) and the link's status with the stop (link_status.cpp).
// Internal to gateway/cloud.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"

// Everything the MQTT thread keeps between its steps, like a client library's context:
// made by the thread's set-up (main_mqtt_thread, on its stack), handed to every step and
// to the library's callbacks as their userdata. No other thread ever touches it.
struct mqtt_link {
    mosquitto* client = nullptr;  // only this thread calls the library with it
    reconnect_gate gate;
    bool running = false;     // set-up done: the running loop owns reconnects
    bool connecting = false;  // a CONNECT is out, its acknowledgement not in yet
    bool session = false;     // accepted by the broker, not yet found lost (the loop's view)
    bool refused = false;     // the broker refused the connection
    bool connection_confirmed = false;  // set-up: the broker accepted this CONNECT
    int subscriptions_acked = 0;        // SUBACKs since the subscriptions last went out
    int publishes_acked = 0;            // confirmations of other than telemetry (shadow)
    int subs_expected = 0;              // SUBACKs the running loop waits for
    bool resubscribe_pending = false;
    int64_t resubscribe_deadline_ms = 0;
    int64_t connack_deadline_ms = 0;
    int64_t down_since_ms = 0;      // when the link was last lost (or the thread started)
    int64_t next_publish_ms = 0;    // telemetry publishes are paced
    int64_t batch_open_ms = 0;      // batches: when the waiting telemetry's window began (0: none)
    bool batch_under_lock = false;  // batches: the last one went stale while compressed
    int in_flight_total = 0;        // telemetry messages not yet confirmed, all PLCs
    int64_t last_progress_ms = 0;   // the last telemetry confirmation (or first publish since)
    // How long telemetry may stay unconfirmed before the link counts as half-open: 30 s plus
    // a random part of up to 30 s, drawn anew for every connection, so that a fleet cut off
    // at one moment does not find it out, and reconnect, at one moment too.
    int64_t puback_limit_ms = cloud_defaults::puback_wait_ms;
    int64_t last_misc_ms = 0;  // the library's keep-alive check last ran
    health_reporter health;
};

// The callbacks' userdata is the thread's mqtt_link.
inline mqtt_link& link_of(void* userdata)
{
    return *static_cast<mqtt_link*>(userdata);
}

inline int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline constexpr const char* callback_rule = "-----------------------------------\n";

// ---- Set-up (mqtt_setup.cpp) ----
// One whole set-up attempt: client, connection, subscriptions, the first shadow. 1 when
// the shadow came, 0 otherwise (then mqtt_cleanup before the next attempt).
int mqtt_get_initial_state(mqtt_link& l);
void mqtt_cleanup(mqtt_link& l);
// TLS files, options and callbacks of a new or re-initialised client.
bool configure_client(mqtt_link& l);
// The topics the link subscribes to, in the order they go out, each with its QoS.
struct subscription {
    std::string topic;
    int qos;
};
std::vector<subscription> subscription_table();
// The SUBSCRIBE packets of a table, as indices into it: each packet one QoS (the library
// asks one QoS for all topics of a packet), at most max_topics_per_subscribe topics, in
// table order within a QoS, the packets in the order of their first topic.
std::vector<std::vector<int>> subscribe_packets(const std::vector<subscription>& table);
// Sends the subscriptions; returns how many topic acknowledgements to expect.
int send_subscriptions(mqtt_link& l);
// After a reconnect of the running loop: subscribe again, ask for the whole shadow.
void restore_after_reconnect(mqtt_link& l);
// The library's own loop call (set-up and the DISCONNECT only).
int loop_once(mqtt_link& l, int timeout_ms);

// ---- The running loop (mqtt_loop.cpp) ----
void run_until_stopped(mqtt_link& l);
// The broker confirmed a message (PUBACK; for QoS 0, the library wrote it out).
void publish_callback(struct mosquitto*, void* userdata, int mid);
// A new connection draws how long telemetry may then stay unconfirmed.
void draw_puback_limit(mqtt_link& l);

// ---- The link's status and the stop (link_status.cpp) ----
enum class link_failure : int { none, refused, no_connack, lost, no_puback, connect_failed };
// Each change of what the status file shows of the link wakes the status writer.
void mark_link(bool up);
bool link_is_up();
void note_failure(link_failure f);
void count_attempt(const reconnect_gate& g);
// The MQTT thread runs from here on (mqtt_stop then waits for its DISCONNECT).
void note_network_thread();
// DISCONNECT, then tells a waiting mqtt_stop it went out.
void say_goodbye(mqtt_link& l);

// ---- Why the link fails (link_reason.cpp): one line per cause until the link is up ----
void say_link_reason(const std::string& reason);
void link_reasons_forgotten();  // the link is up: a cause seen again is said again
// mosquitto's log callback: its errors and warnings (OpenSSL's among them) are said.
void link_log_callback(struct mosquitto* client, void* userdata, int level, const char* text);
// mosquitto_connect's failure `rc` (errno for MOSQ_ERR_ERRNO), naming the host.
void say_connect_failure(int rc, const char* host);
// The broker's CONNACK refusal code.
void say_connack_refusal(int result);
