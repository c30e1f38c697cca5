// The MQTT thread: set-up attempts (connect, subscribe, shadow get), then the running
// loop. It is the network thread of the cloud link (see cloud_link.h): every library call
// on the client is made here, every telemetry publish included. The running loop waits on
// the client's socket and on its eventfd (a queued payload, a PLC's health change, the
// stop) until its nearest timed duty (loop_wait_ms), and reads every packet that has
// arrived, so commands are handled within milliseconds and an idle link costs no wake-ups.
#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>

#include "gateway/cloud/cloud.h"
#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"
#include "gateway/cloud/telemetry_store.h"
#include "gateway/records/stop.h"
#include "platform/log/log.h"
#include "platform/thread/cond_var.h"

namespace {

using namespace cloud_defaults;
const char* dashes = "-----------------------------------\n";

// The stop waits for the DISCONNECT (say_goodbye).
std::mutex goodbye_mutex;
bool goodbye_sent = false;  // guarded by goodbye_mutex
cond_var goodbye_done;

std::atomic<bool> network_thread_known{false};
pthread_t network_thread;
std::atomic<bool> link_up{false};  // broker accepted the connection and no loop error since

// What the status file shows of the link; written by the network thread.
enum class link_failure : int { none, refused, no_connack, lost, no_puback, connect_failed };
const char* failure_text(link_failure f)
{
    switch (f) {
        case link_failure::none:
            return "";
        case link_failure::refused:
            return "refused by the broker";
        case link_failure::no_connack:
            return "no answer to CONNECT";
        case link_failure::lost:
            return "connection lost";
        case link_failure::no_puback:
            return "broker confirmed nothing";
        case link_failure::connect_failed:
            return "connect failed";
    }
    return "";
}
std::atomic<int64_t> link_since_s{0};
std::atomic<int64_t> link_attempts{0};
std::atomic<int> link_last_failure{0};

// Each change of what the status file shows of the link wakes the status writer.
void mark_link(bool up)
{
    if (link_up.exchange(up) != up) {
        link_since_s = std::time(nullptr);
        notify_change(link_change);
    }
}

void note_failure(link_failure f)
{
    if (link_last_failure.exchange(static_cast<int>(f)) != static_cast<int>(f))
        notify_change(link_change);
}

void count_attempt(const reconnect_gate& g)
{
    link_attempts = g.attempts;
    notify_change(link_change);
}

// Network thread only.
reconnect_gate gate;
bool running = false;     // set-up done: the running loop owns reconnects
bool connecting = false;  // a CONNECT is out, its acknowledgement not in yet
bool session = false;     // accepted by the broker, not yet found lost (the loop's view)
bool refused = false;     // the broker refused the connection
int64_t connack_deadline_ms = 0;
int64_t down_since_ms = 0;    // when the link was last lost (or the thread started)
int64_t next_publish_ms = 0;  // telemetry publishes are paced
int in_flight_total = 0;      // telemetry messages not yet confirmed, all PLCs
// The one client: only this thread calls the library with it.
mosquitto* mqtt_client = nullptr;
int subs_expected = 0;
bool resubscribe_pending = false;
int64_t resubscribe_deadline_ms = 0;
health_reporter health;
int64_t last_misc_ms = 0;  // the library's keep-alive check last ran

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void sleep_ms(int ms)
{
    usleep(useconds_t(ms) * 1000);
}

[[noreturn]] void end_process()
{
    end_process_now(1);
}

bool on_network_thread()
{
    return network_thread_known && pthread_equal(pthread_self(), network_thread);
}

// Set-up only: the library's own loop call.
int loop_once(int timeout_ms)
{
    int rc = mosquitto_loop(mqtt_client, timeout_ms, 1);
    if (rc > 0)
        mark_link(false);
    return rc;
}

void restore_after_reconnect();

void connect_callback(struct mosquitto*, void*, int result)
{
    FLOG(2, "%s", dashes);
    FLOG(2, "connect_callback callback, result:%d\n", result);
    FLOG(2, "%s", dashes);
    if (result != 0) {
        refused = true;
        note_failure(link_failure::refused);
        return;
    }
    mqtt_settings.connection_confirmed = 1;
    mark_link(true);
    session = true;
    connecting = false;
    gate_connected(gate, now_ms());
    // The subscriptions and the shadow get go out ahead of any telemetry.
    if (running)
        restore_after_reconnect();
}

void disconnect_callback(struct mosquitto*, void*, int)
{
    mark_link(false);
}

void subscribe_callback(struct mosquitto*, void*, int, int, const int*)
{
    FLOG(2, "%s", dashes);
    FLOG(2, "Subscribe shadow callback\n");
    FLOG(2, "%s", dashes);
    ++mqtt_settings.subscriptions_acked;
}

int64_t last_progress_ms = 0;  // the last telemetry confirmation (or first publish since)
// How long telemetry may stay unconfirmed before the link counts as half-open: 30 s plus a
// random part of up to 30 s, drawn anew for every connection, so that a fleet cut off at
// one moment does not find it out, and reconnect, at one moment too.
int64_t puback_limit_ms = puback_wait_ms;

void draw_puback_limit()
{
    puback_limit_ms = puback_wait_ms + gate_random(gate) % (puback_wait_ms + 1);
}

// The broker confirmed a message (PUBACK; for QoS 0, the library wrote it out).
void publish_callback(struct mosquitto*, void*, int mid)
{
    {
        std::lock_guard lock(store_mutex);
        for (int i = 0; i < plc_count(); ++i) {
            if (!all_plcs_cfg[i] || !store_confirm(store_of(i), mid))
                continue;
            --in_flight_total;
            last_progress_ms = now_ms();
            report_drops(store_of(i), *all_plcs_cfg[i]);
            return;
        }
    }
    FLOG(2, "%s", dashes);
    FLOG(2, "Publish shadow callback\n");
    FLOG(2, "%s", dashes);
    ++mqtt_settings.publishes_acked;
}

// Set-up only: one reconnect if the gate lets it through now.
bool mqtt_reconnect()
{
    int64_t now = now_ms();
    if (gate.connected_since_ms >= 0)
        gate_failed(gate, now);  // the connection just lost counts as a failed attempt
    if (!gate_may_try(gate, now))
        return false;
    FLOG(4, "mqtt reconnect attempt\n");
    mark_link(false);
    gate_attempt(gate, now);
    count_attempt(gate);
    int rc = mosquitto_reconnect(mqtt_client);
    if (rc != 0) {
        gate_failed(gate, now);
        note_failure(link_failure::connect_failed);
        FLOG_WARN(1, "mosquitto unable to reconnect, going to retry\n");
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

// Sends the subscriptions; returns how many acknowledgements to expect.
int send_subscriptions()
{
    mosquitto* c = mqtt_client;
    mqtt_settings.subscriptions_acked = 0;
    int rc = mosquitto_subscribe(c, nullptr, shadow_topic("get/accepted").c_str(), 1);
    FLOG(4, "mosquitto_subscribe:%d\n", rc);
    int expected = expected_acks(rc);
    rc = mosquitto_subscribe(c, nullptr, shadow_topic("get/rejected").c_str(), 1);
    FLOG(4, "mosquitto_subscribe:%d\n", rc);
    expected += expected_acks(rc);
    std::string delta = shadow_topic("update/delta");
    rc = mosquitto_subscribe(c, nullptr, delta.c_str(), 1);
    FLOG(4, "mosquitto_subscribe to %s result:%d\n", delta.c_str(), rc);
    expected += expected_acks(rc);
    for (int i = 0; i < plc_count(); ++i) {
        FLOG(4, "plc num %d\n", i);
        plc_config* plc = all_plcs_cfg[i];
        // No serial number, no write topic, and so no acknowledgement to wait for.
        if (!plc || !plc->serial_number || plc->serial_number->empty())
            continue;
        FLOG(4, "serial num not empty\n");
        FLOG(4, "all_plcs_cfg[%d]->serial_number:%s\n", i, plc->serial_number->c_str());
        std::string topic = write_topic(*plc);
        rc = mosquitto_subscribe(c, nullptr, topic.c_str(), 0);
        FLOG(4, "mosquitto_subscribe to %s result:%d\n", topic.c_str(), rc);
        expected += expected_acks(rc);
    }
    return expected;
}

void publish_shadow_get()
{
    std::string topic = shadow_topic("get");
    FLOG(2, "Shadow get topic:%s\n", topic.c_str());
    int rc = mosquitto_publish(mqtt_client, nullptr, topic.c_str(), 0, nullptr, 1, false);
    FLOG(2, "Trying to get initial shadow state, mosquitto_publish result:%d\n", rc);
}

// A clean session forgets the subscriptions, and the shadow does not replay the deltas
// missed meanwhile: after every reconnect subscribe again and ask for the whole shadow.
void restore_after_reconnect()
{
    subs_expected = send_subscriptions();
    health_resend_all(health);
    resubscribe_pending = true;
    resubscribe_deadline_ms = now_ms() + int64_t(suback_passes) * suback_pause_ms;
    publish_shadow_get();
}

// Subscribes and waits for the acknowledgements. A reconnect inside the wait re-subscribes
// and restarts this same wait (a few times at most) rather than nesting another one.
int subscribe_to_topics()
{
    int expected = send_subscriptions();
    int restarts = 0;
    for (int pass = 0; pass < suback_passes && !stop_requested(); ++pass) {
        int rc = loop_once(0);
        if (rc > 0) {
            FLOG_WARN(1, "function stmt mosquitto connection lost\n");
            if (mqtt_reconnect()) {
                if (++restarts > suback_restarts)
                    return 0;
                expected = send_subscriptions();
                pass = -1;
                continue;
            }
        }
        FLOG(4, "mosquitto_loop res:%d, topics succesfully suscribed to = %d\n", rc,
             mqtt_settings.subscriptions_acked.load());
        if (mqtt_settings.subscriptions_acked >= expected) {
            FLOG(0, "FERROX: subscribtion to all topics acknowleged\n");
            resubscribe_pending = false;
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
            end_process();
        }
        FLOG(4, "%s", c.present);
    }
}

// Waits until the gate allows the next connection, so that set-up attempts against an
// absent broker back off as reconnects do.
void wait_for_gate()
{
    while (!gate_may_try(gate, now_ms()) && !stop_requested())
        sleep_ms(100);
}

// TLS files, options and callbacks of a new or re-initialised client.
bool configure_client(mosquitto* c)
{
    mosquitto_threaded_set(c, true);  // publishes are only queued; the loop writes them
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

bool create_client()
{
    FLOG(2, "Going to mosquitto_lib_init\n");
    mosquitto_lib_init();
    FLOG(2, "Going to mosquitto_new\n");
    mqtt_client = mosquitto_new(mqtt_settings.orb_device_id->c_str(), true, &mqtt_settings);
    if (!mqtt_client) {
        FLOG_WARN(0, "FERROX: mosquitto_new error, exiting\n");
        return false;
    }
    FLOG(4, "mosquitto instance created successfully\n");
    check_certificate_files();
    FLOG(6, "ca_path:%s\ncertificate_path:%s\nkey_path:%s\n", ca_file, cert_file, key_file);
    return configure_client(mqtt_client);
}

void connect_and_confirm()
{
    // Cleared before connecting, so that a quick acknowledgement is not wiped out.
    mqtt_settings.shadow_initiated = 0;
    mqtt_settings.connection_confirmed = 0;
    mark_link(false);
    FLOG(4, "mosquitto going to connect\n");
    wait_for_gate();
    int64_t now = now_ms();
    gate_attempt(gate, now);
    count_attempt(gate);
    int rc = mosquitto_connect(mqtt_client, mqtt_settings.broker_path->c_str(), broker_port,
                               keepalive_s);
    if (rc != 0) {
        gate_failed(gate, now);
        note_failure(link_failure::connect_failed);
        FLOG_WARN(1, "mosquitto unable to connect\n");
        mqtt_reconnect();
    } else {
        FLOG(0, "FERROX: mosquitto connected successfully\n");
    }
    for (int pass = 0; pass < confirm_passes && !stop_requested(); ++pass) {
        if (mqtt_settings.connection_confirmed == 1) {
            FLOG(2, "Mqtt conection confirmed\n");
            return;
        }
        int res = loop_once(loop_timeout_ms);
        FLOG(4, "extra mosquitto_loop res:%d\n", res);
        sleep_ms(confirm_pause_ms);
    }
}

int await_shadow()
{
    for (int pass = 1;; ++pass) {
        int rc = loop_once(loop_timeout_ms);
        FLOG(4, "shadow initiation loop res:%d\n", rc);
        if (rc > 0) {
            FLOG_WARN(1, "mosquitto connection lost\n");
            if (mqtt_reconnect() && subscribe_to_topics())
                publish_shadow_get();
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

int mqtt_get_initial_state()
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
    if (!create_client())
        return 0;
    connect_and_confirm();
    if (!subscribe_to_topics())
        return 0;
    publish_shadow_get();
    return await_shadow();
}

void mqtt_cleanup()
{
    mark_link(false);
    // The attempt failed as a whole (no shadow, no acknowledgement): unless already
    // counted, it is counted now.
    if (gate.next_allowed_ms <= gate.last_attempt_ms)
        gate_failed(gate, now_ms());
    if (mqtt_client) {
        mosquitto_destroy(mqtt_client);
        mqtt_client = nullptr;
    }
    mosquitto_lib_cleanup();
}

// ---- The running loop ----

void check_resubscription()
{
    if (!resubscribe_pending)
        return;
    if (mqtt_settings.subscriptions_acked >= subs_expected) {
        FLOG(0, "FERROX: subscribtion to all topics acknowleged\n");
        resubscribe_pending = false;
    } else if (now_ms() > resubscribe_deadline_ms && link_up) {
        restore_after_reconnect();
    }
}

// The connection is gone (lost, refused or never answered): what was in flight goes back
// in front of its store to be sent again unchanged, and the gate sets the next attempt.
void lose_link(int64_t now, link_failure why)
{
    if (!refused || why != link_failure::lost)
        note_failure(why);
    FLOG_WARN(1, "main mosquitto loop connection lost\n");
    draw_puback_limit();
    if (session) {
        FLOG_WARN(0, "FERROX: connection to the broker lost, telemetry is kept until it is back\n");
        down_since_ms = now;
    }
    mark_link(false);
    session = false;
    connecting = false;
    refused = false;
    resubscribe_pending = false;
    {
        std::lock_guard lock(store_mutex);
        for (int i = 0; i < plc_count(); ++i)
            store_requeue(store_of(i));
        in_flight_total = 0;
    }
    if (mqtt_client)
        mosquitto_disconnect(mqtt_client);
    gate_failed(gate, now);
}

// A fresh client state for every attempt: nothing of the old connection (its packets,
// its unconfirmed messages) is sent by the library on its own; the stores re-send.
void try_connect(int64_t now)
{
    gate_attempt(gate, now);
    count_attempt(gate);
    FLOG(4, "mqtt reconnect attempt\n");
    if (mosquitto_reinitialise(mqtt_client, mqtt_settings.orb_device_id->c_str(), true,
                               &mqtt_settings) != MOSQ_ERR_SUCCESS ||
        !configure_client(mqtt_client)) {
        FLOG_FATAL("FERROX: mosquitto client cannot be set up again, exiting\n");
        end_process();
    }
    int rc = mosquitto_connect(mqtt_client, mqtt_settings.broker_path->c_str(), broker_port,
                               keepalive_s);
    if (rc != 0) {
        FLOG_WARN(1, "mosquitto unable to reconnect, going to retry\n");
        note_failure(link_failure::connect_failed);
        gate_failed(gate, now);
        return;
    }
    FLOG(1, "mosquitto reconnected successfully\n");
    connecting = true;
    connack_deadline_ms = now + connack_wait_ms;
}

// The PLC whose oldest waiting payload is the oldest of all, or -1.
int oldest_waiting()
{
    int best = -1;
    uint64_t seq = 0;
    for (int i = 0; i < plc_count(); ++i) {
        const plc_store& s = store_of(i);
        if (all_plcs_cfg[i] && !s.waiting.empty() && (best < 0 || s.waiting.front().seq < seq)) {
            best = i;
            seq = s.waiting.front().seq;
        }
    }
    return best;
}

bool backlog_waiting()
{
    std::lock_guard lock(store_mutex);
    return oldest_waiting() >= 0;
}

// Publishes waiting telemetry, oldest first, at most max_in_flight unconfirmed and at most
// one every publish_gap_ms. The library only queues here (threaded mode), so the store
// lock held around the call is never needed by a callback inside it.
void pump(int64_t now)
{
    const int qos = mqtt_settings.telemetry_qos;
    while (in_flight_total < max_in_flight && now >= next_publish_ms) {
        std::lock_guard lock(store_mutex);
        int slot = oldest_waiting();
        if (slot < 0)
            return;
        plc_store& s = store_of(slot);
        const std::string& text = s.waiting.front().text;
        std::string topic = telemetry_topic(*all_plcs_cfg[slot]);
        int mid = 0;
        int rc = mosquitto_publish(mqtt_client, &mid, topic.c_str(), int(text.size()), text.data(),
                                   qos, false);
        FLOG(2, "mosquitto_publish result:%d\n", rc);
        if (rc != MOSQ_ERR_SUCCESS)
            return;  // the loop notices a dead link; the payload stays waiting
        if (in_flight_total == 0)
            last_progress_ms = now;
        store_take(s, mid);
        ++in_flight_total;
        next_publish_ms = now + publish_gap_ms;
    }
}

// Reads every packet that has arrived (and what TLS holds buffered), not just one.
int read_all()
{
    for (int n = 0; n < 1000; ++n) {
        int rc = mosquitto_loop_read(mqtt_client, 1);
        if (rc != MOSQ_ERR_SUCCESS)
            return rc;
        int fd = mosquitto_socket(mqtt_client);
        if (fd < 0)
            return MOSQ_ERR_NO_CONN;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return MOSQ_ERR_SUCCESS;
    }
    return MOSQ_ERR_SUCCESS;
}

// One read takes an eventfd's whole count (it is not a semaphore one).
void drain_wake_fd()
{
    uint64_t n;
    (void)!read(network_wake_fd(), &n, sizeof n);
}

// The deadlines of this pass's timed duties; called after the pass did what was due.
loop_deadlines deadlines_now(int64_t spool_next)
{
    loop_deadlines d;
    if (!session && !connecting)
        d.reconnect = std::max(gate.next_allowed_ms, gate.last_attempt_ms + reconnect_min_gap_ms);
    if (connecting)
        d.connack = connack_deadline_ms;
    if (link_up && in_flight_total < max_in_flight && backlog_waiting())
        d.publish = next_publish_ms;
    if (link_up && in_flight_total > 0)
        d.puback = last_progress_ms + puback_limit_ms;
    if (resubscribe_pending && link_up)
        d.resubscribe = resubscribe_deadline_ms + 1;  // sent again once past it
    if (link_up && !resubscribe_pending)
        d.health = health.next_ms;
    d.spool = spool_next;
    if (mosquitto_socket(mqtt_client) >= 0)
        d.keepalive = last_misc_ms + keepalive_check_ms;
    return d;
}

void run_until_stopped()
{
    running = true;
    session = true;
    last_progress_ms = now_ms();
    last_misc_ms = last_progress_ms;
    health.next_ms = no_deadline;
    // A PLC's health change wakes the loop as a queued payload does: report_health looks at
    // once. Registered before the first pass, so an earlier change is seen by that pass.
    listen_for_changes(network_wake_fd(), health_change);
    while (!stop_requested()) {
        int64_t now = now_ms();
        gate_tick(gate, now);
        bool socket_gone = mosquitto_socket(mqtt_client) < 0;
        if ((session || connecting) && (refused || socket_gone))
            lose_link(now, link_failure::lost);
        if (connecting && now >= connack_deadline_ms)
            lose_link(now, link_failure::no_connack);
        if (link_up && in_flight_total > 0 && now - last_progress_ms >= puback_limit_ms) {
            FLOG_WARN(0, "FERROX: broker confirmed no telemetry for %d s, reconnecting\n",
                      static_cast<int>((now - last_progress_ms) / 1000));
            lose_link(now, link_failure::no_puback);
        }
        if (!session && !connecting && gate_may_try(gate, now))
            try_connect(now);
        if (link_up)
            pump(now);
        if (mosquitto_want_write(mqtt_client) && mosquitto_loop_write(mqtt_client, 1) > 0 &&
            (session || connecting))
            lose_link(now, link_failure::lost);
        check_resubscription();
        if (link_up && !resubscribe_pending)
            report_health(health, now);
        const int64_t spool_next = spool_tick(now, link_up, down_since_ms);

        pollfd fds[2] = {{network_wake_fd(), POLLIN, 0}, {mosquitto_socket(mqtt_client), 0, 0}};
        if (fds[1].fd >= 0)
            fds[1].events = short(POLLIN | (mosquitto_want_write(mqtt_client) ? POLLOUT : 0));
        int wait = loop_wait_ms(deadlines_now(spool_next), now);
        if (fds[0].fd < 0)  // no eventfd (none could be made): nothing but time wakes the loop
            wait = std::min(wait, 1000);
        int n = poll(fds, fds[1].fd >= 0 ? 2 : 1, wait);
        FLOG(4, "main_mqtt_thread looping res:%d\n", n);
        if (n > 0 && (fds[0].revents & POLLIN))
            drain_wake_fd();
        int rc = MOSQ_ERR_SUCCESS;
        if (n > 0 && fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)))
            rc = read_all();
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mqtt_client))
            rc = mosquitto_loop_write(mqtt_client, 1);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_loop_misc(mqtt_client);  // keep-alive
        // Counted even after an error: the link is then made anew, with its own checks.
        last_misc_ms = now_ms();
        if (rc != MOSQ_ERR_SUCCESS && (session || connecting))
            lose_link(now_ms(), link_failure::lost);
    }
}

// A clean end of the session: DISCONNECT, so that the broker drops the session at once
// rather than after the keep-alive, and sends no will. Queued publishes are not served.
void say_goodbye()
{
    if (mosquitto* c = mqtt_client) {
        int rc = mosquitto_disconnect(c);
        // The packet goes out with the loop's next write; the loop then reports no link.
        for (int pass = 0; rc == MOSQ_ERR_SUCCESS && pass < goodbye_passes; ++pass)
            rc = loop_once(loop_timeout_ms);
        FLOG(0, "FERROX: disconnected from the broker\n");
    }
    {
        std::lock_guard lock(goodbye_mutex);
        goodbye_sent = true;
    }
    goodbye_done.notify_all();
}

}  // namespace

link_status cloud_link_status()
{
    return link_status{link_up.load(), link_since_s.load(), link_attempts.load(),
                       failure_text(static_cast<link_failure>(link_last_failure.load()))};
}

int link_publish_now(const std::string& topic, std::string_view payload, int qos)
{
    if (!on_network_thread())
        return MOSQ_ERR_NO_CONN;
    return mosquitto_publish(mqtt_client, nullptr, topic.c_str(), int(payload.size()),
                             payload.data(), qos, false);
}

void* main_mqtt_thread(void*)
{
    FLOG(2, "main_mqtt_thread=%d\n", thread_counter);
    if (thread_counter == 0) {
        FLOG_FATAL("FERROX: no threads for PLC created, MQTT thread also shutting down, exiting\n");
        end_process();
    }
    network_thread = pthread_self();
    network_thread_known = true;
    gate.max_s = mqtt_settings.reconnect_max_s;
    gate.seed = uint32_t(now_ms()) ^ (uint32_t(getpid()) << 16) ^ 0x9e3779b9u;
    draw_puback_limit();
    down_since_ms = now_ms();
    spool_read_back();
    FLOG(2, "going to get mqtt_get_initial_state\n");
    while (!mqtt_get_initial_state() && !stop_requested()) {
        FLOG(2, "Cleaning up and Trying to get the initial state again\n");
        mqtt_cleanup();
        pause_unless_stopping(std::chrono::seconds(1));
    }
    if (!stop_requested()) {
        FLOG(0, "FERROX: Have the initial state from AWS\n");
        run_until_stopped();
    }
    say_goodbye();
    return nullptr;
}

bool mqtt_stop(int limit_ms)
{
    if (!network_thread_known)
        return true;        // no MQTT thread: no session to end
    wake_network_thread();  // the stop flag is set: the running loop's wait ends
    std::unique_lock lock(goodbye_mutex);
    return goodbye_done.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                 [] { return goodbye_sent; });
}
