// The MQTT thread's set-up: the client with its TLS files, options and callbacks, the
// connection, the subscriptions and the first shadow document. Every attempt passes the
// reconnect gate, so set-up attempts against an absent broker back off as reconnects do.
#include <mosquitto.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"
#include "gateway/cloud/link_bytes.h"
#include "gateway/cloud/mqtt_link.h"
#include "gateway/records/stop.h"
#include "platform/log/log.h"

namespace {

using namespace cloud_defaults;

void sleep_ms(int ms)
{
    usleep(useconds_t(ms) * 1000);
}

void connect_callback(struct mosquitto*, void* userdata, int result)
{
    mqtt_link& l = link_of(userdata);
    FLOG(2, "%s", callback_rule);
    FLOG(2, "connect_callback callback, result:%d\n", result);
    FLOG(2, "%s", callback_rule);
    if (result != 0) {
        l.refused = true;
        note_failure(link_failure::refused);
        say_connack_refusal(result);
        return;
    }
    link_reasons_forgotten();
    l.connection_confirmed = true;
    ++mqtt_settings.sessions;
    mark_link(true);
    l.session = true;
    l.connecting = false;
    gate_connected(l.gate, now_ms());
    // The subscriptions and the shadow get go out ahead of any telemetry.
    if (l.running)
        restore_after_reconnect(l);
}

void disconnect_callback(struct mosquitto*, void*, int)
{
    mark_link(false);
}

// One SUBACK answers a whole SUBSCRIBE: each of its topics counts as acknowledged, as when
// every topic had a packet of its own.
void subscribe_callback(struct mosquitto*, void* userdata, int, int qos_count, const int*)
{
    FLOG(2, "%s", callback_rule);
    FLOG(2, "Subscribe shadow callback\n");
    FLOG(2, "%s", callback_rule);
    link_of(userdata).subscriptions_acked += qos_count;
}

// Set-up only: one reconnect if the gate lets it through now.
bool mqtt_reconnect(mqtt_link& l)
{
    int64_t now = now_ms();
    if (l.gate.connected_since_ms >= 0)
        gate_failed(l.gate, now);  // the connection just lost counts as a failed attempt
    if (!gate_may_try(l.gate, now))
        return false;
    FLOG(4, "mqtt reconnect attempt\n");
    mark_link(false);
    gate_attempt(l.gate, now);
    count_attempt(l.gate);
    link_bytes_sample(mosquitto_socket(l.client));
    link_bytes_new_connection();
    int rc = mosquitto_reconnect(l.client);
    if (rc != 0) {
        gate_failed(l.gate, now);
        note_failure(link_failure::connect_failed);
        FLOG_WARN(1, "mosquitto unable to reconnect, going to retry\n");
        say_connect_failure(rc, mqtt_settings.broker_path->c_str());
        return false;
    }
    FLOG(1, "mosquitto reconnected successfully\n");
    return true;
}

// A topic the library refuses for good (a serial number holding "+" or "#", a topic cut
// inside a UTF-8 character) is never sent, so no acknowledgement will come for it.
int expected_acks(int rc)
{
    return rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_OVERSIZE_PACKET
               ? 0
               : 1;
}

void publish_shadow_get(mqtt_link& l)
{
    std::string topic = shadow_topic("get");
    FLOG(2, "Shadow get topic:%s\n", topic.c_str());
    int rc = mosquitto_publish(l.client, nullptr, topic.c_str(), 0, nullptr, 1, false);
    FLOG(2, "Trying to get initial shadow state, mosquitto_publish result:%d\n", rc);
}

// Subscribes and waits for the acknowledgements. A reconnect inside the wait re-subscribes
// and restarts this same wait (a few times at most) rather than nesting another one.
int subscribe_to_topics(mqtt_link& l)
{
    int expected = send_subscriptions(l);
    int restarts = 0;
    for (int pass = 0; pass < suback_passes && !stop_requested(); ++pass) {
        int rc = loop_once(l, 0);
        if (rc > 0) {
            FLOG_WARN(1, "function stmt mosquitto connection lost\n");
            if (mqtt_reconnect(l)) {
                if (++restarts > suback_restarts)
                    return 0;
                expected = send_subscriptions(l);
                pass = -1;
                continue;
            }
        }
        FLOG(4, "mosquitto_loop res:%d, topics succesfully suscribed to = %d\n", rc,
             l.subscriptions_acked);
        if (l.subscriptions_acked >= expected) {
            FLOG(0, "FERROX: subscribtion to all topics acknowleged\n");
            l.resubscribe_pending = false;
            return 1;
        }
        sleep_ms(suback_pause_ms);
    }
    return 0;
}

void check_certificate_files()
{
    struct file_check {
        const char* path;
        const char* present;
        const char* missing;
    };
    static const file_check checks[] = {
        {cert_file, "aws_cert.pem is available\n",
         "FERROX: AWS certificate file is missing, exiting\n"},
        {key_file, "aws_key.pem is available\n", "FERROX: AWS key file is missing, exiting\n"},
        {ca_file, "aws_root_ca.pem is available\n",
         "FERROX: AWS certificate authority file is missing, exiting\n"},
    };
    for (const auto& c : checks) {
        if (access(c.path, F_OK) != 0) {
            FLOG_FATAL("%s", c.missing);
            end_process_now(1);
        }
        FLOG(4, "%s", c.present);
    }
}

// Waits until the gate allows the next connection.
void wait_for_gate(const mqtt_link& l)
{
    while (!gate_may_try(l.gate, now_ms()) && !stop_requested()) {
        spool_tick(now_ms(), link_is_up());  // telemetry made meanwhile is spooled
        sleep_ms(100);
    }
}

bool create_client(mqtt_link& l)
{
    FLOG(2, "Going to mosquitto_lib_init\n");
    mosquitto_lib_init();
    FLOG(2, "Going to mosquitto_new\n");
    l.client = mosquitto_new(mqtt_settings.orb_device_id->c_str(), true, &l);
    if (!l.client) {
        FLOG_WARN(0, "FERROX: mosquitto_new error, exiting\n");
        return false;
    }
    FLOG(4, "mosquitto instance created successfully\n");
    check_certificate_files();
    FLOG(6, "ca_path:%s\ncertificate_path:%s\nkey_path:%s\n", ca_file, cert_file, key_file);
    return configure_client(l);
}

void connect_and_confirm(mqtt_link& l)
{
    // Cleared before connecting, so that a quick acknowledgement is not wiped out.
    mqtt_settings.shadow_initiated = 0;
    l.connection_confirmed = false;
    mark_link(false);
    FLOG(4, "mosquitto going to connect\n");
    wait_for_gate(l);
    int64_t now = now_ms();
    gate_attempt(l.gate, now);
    count_attempt(l.gate);
    int rc = mosquitto_connect(l.client, mqtt_settings.broker_path->c_str(), broker_port,
                               mqtt_settings.keepalive_s);
    if (rc != 0) {
        gate_failed(l.gate, now);
        note_failure(link_failure::connect_failed);
        FLOG_WARN(1, "mosquitto unable to connect\n");
        say_connect_failure(rc, mqtt_settings.broker_path->c_str());
        mqtt_reconnect(l);
    } else {
        FLOG(0, "FERROX: mosquitto connected successfully\n");
    }
    for (int pass = 0; pass < confirm_passes && !stop_requested(); ++pass) {
        if (l.connection_confirmed) {
            FLOG(2, "Mqtt conection confirmed\n");
            return;
        }
        int res = loop_once(l, loop_timeout_ms);
        FLOG(4, "extra mosquitto_loop res:%d\n", res);
        sleep_ms(confirm_pause_ms);
    }
}

int await_shadow(mqtt_link& l)
{
    for (int pass = 1;; ++pass) {
        int rc = loop_once(l, loop_timeout_ms);
        FLOG(4, "shadow initiation loop res:%d\n", rc);
        if (rc > 0) {
            FLOG_WARN(1, "mosquitto connection lost\n");
            if (mqtt_reconnect(l) && subscribe_to_topics(l))
                publish_shadow_get(l);
        }
        if (mqtt_settings.shadow_initiated) {
            FLOG(0, "FERROX: AWS shadow state successfully initiated\n");
            return 1;
        }
        if (pass > shadow_passes) {
            FLOG_WARN(0, "FERROX: Failed to initiate AWS shadow\n");
            return 0;
        }
        if (stop_requested())
            return 0;
        sleep_ms(shadow_pause_ms);
    }
}

}  // namespace

int loop_once(mqtt_link& l, int timeout_ms)
{
    spool_tick(now_ms(), link_is_up());  // telemetry made during set-up is spooled too
    link_bytes_sample(mosquitto_socket(l.client));
    int rc = mosquitto_loop(l.client, timeout_ms, 1);
    link_bytes_sample(mosquitto_socket(l.client));
    if (rc > 0)
        mark_link(false);
    return rc;
}

bool configure_client(mqtt_link& l)
{
    mosquitto* c = l.client;
    mosquitto_threaded_set(c, true);  // publishes are only queued; the loop writes them
    mosquitto_log_callback_set(c, link_log_callback);
    if (mosquitto_tls_set(c, ca_file, nullptr, cert_file, key_file, nullptr) != 0) {
        FLOG_WARN(0, "FERROX: mosquitto_tls_set error, exiting\n");
        return false;
    }
    // Certificate and host name of the broker are checked (the library checks the name
    // unless told to be insecure).
    if (mosquitto_tls_opts_set(c, 1, tls_version, nullptr) != 0) {
        FLOG_WARN(0, "FERROX: mosquitto_tls_opts_set error, exiting\n");
        return false;
    }
    mosquitto_message_callback_set(c, message_callback);
    mosquitto_publish_callback_set(c, publish_callback);
    mosquitto_subscribe_callback_set(c, subscribe_callback);
    mosquitto_connect_callback_set(c, connect_callback);
    mosquitto_disconnect_callback_set(c, disconnect_callback);
    return true;
}

std::vector<subscription> subscription_table()
{
    std::vector<subscription> t;
    t.push_back({shadow_topic("get/accepted"), 1});
    t.push_back({shadow_topic("get/rejected"), 1});
    t.push_back({shadow_topic("update/delta"), 1});
    for (int i = 0; i < plc_count(); ++i) {
        FLOG(4, "plc num %d\n", i);
        plc_config* plc = all_plcs_cfg[i];
        // No serial number, no write topic, and so no acknowledgement to wait for.
        if (!plc || !plc->serial_number || plc->serial_number->empty())
            continue;
        FLOG(4, "serial num not empty\n");
        FLOG(4, "all_plcs_cfg[%d]->serial_number:%s\n", i, plc->serial_number->c_str());
        // QoS 1: a request the broker sent while the connection was going down comes again
        // until the library has acknowledged it.
        t.push_back({write_topic(*plc), 1});
    }
    return t;
}

std::vector<std::vector<int>> subscribe_packets(const std::vector<subscription>& table)
{
    std::vector<std::vector<int>> packets;
    std::vector<bool> placed(table.size(), false);
    for (size_t i = 0; i < table.size(); ++i) {
        if (placed[i])
            continue;
        std::vector<int> packet;
        for (size_t j = i; j < table.size() && packet.size() < max_topics_per_subscribe; ++j)
            if (!placed[j] && table[j].qos == table[i].qos) {
                packet.push_back(int(j));
                placed[j] = true;
            }
        packets.push_back(std::move(packet));
    }
    return packets;
}

int send_subscriptions(mqtt_link& l)
{
    mosquitto* c = l.client;
    l.subscriptions_acked = 0;
    const std::vector<subscription> table = subscription_table();
    int expected = 0;
    for (const std::vector<int>& packet : subscribe_packets(table)) {
        // A topic the library refuses would refuse its whole packet: it is left out alone,
        // as it was when each topic went in a packet of its own.
        std::vector<const char*> topics;
        for (int i : packet) {
            const char* t = table[size_t(i)].topic.c_str();
            int check = mosquitto_sub_topic_check(t);
            if (check == MOSQ_ERR_SUCCESS)
                check = mosquitto_validate_utf8(t, int(std::strlen(t)));
            if (check == MOSQ_ERR_SUCCESS)
                topics.push_back(t);
            else
                FLOG(4, "mosquitto_subscribe to %s result:%d\n", t, check);
        }
        if (topics.empty())
            continue;
        int rc = mosquitto_subscribe_multiple(c, nullptr, int(topics.size()),
                                              const_cast<char* const*>(topics.data()),
                                              table[size_t(packet[0])].qos, 0, nullptr);
        for (const char* t : topics)
            FLOG(4, "mosquitto_subscribe to %s result:%d\n", t, rc);
        expected += expected_acks(rc) * int(topics.size());
    }
    return expected;
}

// A clean session forgets the subscriptions, and the shadow does not replay the deltas
// missed meanwhile: after every reconnect subscribe again and ask for the whole shadow.
void restore_after_reconnect(mqtt_link& l)
{
    l.subs_expected = send_subscriptions(l);
    health_resend_all(l.health);
    l.resubscribe_pending = true;
    l.resubscribe_deadline_ms = now_ms() + int64_t(suback_passes) * suback_pause_ms;
    publish_shadow_get(l);
}

int mqtt_get_initial_state(mqtt_link& l)
{
    FLOG(4, "********** mqtt_get_initial_state START *************\n");
    FLOG(2, "Going to check configuration\n");
    if (!mqtt_settings.broker_path) {
        FLOG_WARN(0,
                  "FERROX: PLC configuration not full (orbhub broker path not available), "
                  "exiting\n");
        return 0;
    }
    if (!mqtt_settings.orb_device_id) {
        FLOG_WARN(0, "FERROX: PLC configuration not full (orbhub device id not found), exiting\n");
        return 0;
    }
    if (!create_client(l))
        return 0;
    connect_and_confirm(l);
    if (!subscribe_to_topics(l))
        return 0;
    publish_shadow_get(l);
    return await_shadow(l);
}

void mqtt_cleanup(mqtt_link& l)
{
    mark_link(false);
    // The attempt failed as a whole (no shadow, no acknowledgement): unless already
    // counted, it is counted now.
    if (l.gate.next_allowed_ms <= l.gate.last_attempt_ms)
        gate_failed(l.gate, now_ms());
    if (l.client) {
        link_bytes_sample(mosquitto_socket(l.client));
        mosquitto_destroy(l.client);
        l.client = nullptr;
    }
    mosquitto_lib_cleanup();
}
