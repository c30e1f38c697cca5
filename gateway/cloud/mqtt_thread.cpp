// The MQTT thread: set-up attempts (connect, subscribe, shadow get), then the running
// loop. It is the network thread of the cloud link (see cloud_link.h): every library call
// on the client is made here, including the publishes other threads queue.
#include <mosquitto.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "gateway/cloud/cloud.h"
#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"
#include "gateway/core/log.h"
#include "gateway/core/stop.h"

namespace {

using namespace cloud_defaults;
const char* dashes = "-----------------------------------\n";

struct publish_job {
    const std::string* topic;
    std::string_view payload;
    int qos;
    enum { queued, taken, done } state = queued;
    int delivered = 0;
};

// Hand-over of publishes from other threads to the network thread.
std::mutex queue_mutex;              // guards queue and every job's state
std::condition_variable work_ready;  // wakes the network thread
std::condition_variable job_done;    // wakes the threads waiting for their jobs
std::deque<publish_job*> queue;
bool goodbye_sent = false;             // guarded by queue_mutex; the stop waits for it
std::condition_variable goodbye_done;  // wakes the stop

std::atomic<bool> network_thread_known{false};
pthread_t network_thread;
std::atomic<bool> link_up{false};  // broker accepted the connection and no loop error since

// Network thread only.
reconnect_gate gate;
// The one client: only this thread calls the library with it.
mosquitto* mqtt_client = nullptr;
int subs_expected = 0;
bool resubscribe_pending = false;
int64_t resubscribe_deadline_ms = 0;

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
    std::fflush(nullptr);
    _exit(1);  // other threads are running: no static destructors under their feet
}

bool on_network_thread()
{
    return network_thread_known && pthread_equal(pthread_self(), network_thread);
}

int loop_once(int timeout_ms)
{
    int rc = mosquitto_loop(mqtt_client, timeout_ms, 1);
    if (rc > 0)
        link_up = false;
    return rc;
}

void connect_callback(struct mosquitto*, void*, int result)
{
    FLOG(2, "%s", dashes);
    FLOG(2, "connect_callback callback, result:%d\n", result);
    FLOG(2, "%s", dashes);
    if (result == 0) {
        mqtt_settings.connection_confirmed = 1;
        link_up = true;
    }
}

void disconnect_callback(struct mosquitto*, void*, int)
{
    link_up = false;
}

void subscribe_callback(struct mosquitto*, void*, int, int, const int*)
{
    FLOG(2, "%s", dashes);
    FLOG(2, "Subscribe shadow callback\n");
    FLOG(2, "%s", dashes);
    ++mqtt_settings.subscriptions_acked;
}

void publish_callback(struct mosquitto*, void*, int)
{
    FLOG(2, "%s", dashes);
    FLOG(2, "Publish shadow callback\n");
    FLOG(2, "%s", dashes);
    ++mqtt_settings.publishes_acked;
}

// Who reports a reconnect: the set-up waits and the running loop log these messages, the
// publishing path logs its own.
enum class reconnect_logs { here, by_caller };

// One reconnect if the gate lets it through now.
bool mqtt_reconnect(reconnect_logs logs = reconnect_logs::here)
{
    int64_t now = now_ms();
    if (!gate_may_try(gate, now))
        return false;
    const bool log = logs == reconnect_logs::here;
    if (log)
        FLOG(4, "mqtt reconnect attempt\n");
    link_up = false;
    int rc = mosquitto_reconnect(mqtt_client);
    gate_record(gate, rc == 0, now);
    if (rc != 0) {
        if (log)
            FLOG(1, "mosquitto unable to reconnect, going to retry\n");
        return false;
    }
    if (log)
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
            FLOG(1, "function stmt mosquitto connection lost\n");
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
            FLOG(0, "%s", c.missing);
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

bool create_client()
{
    FLOG(2, "Going to mosquitto_lib_init\n");
    mosquitto_lib_init();
    FLOG(2, "Going to mosquitto_new\n");
    mqtt_client = mosquitto_new(mqtt_settings.orb_device_id->c_str(), true, &mqtt_settings);
    if (!mqtt_client) {
        FLOG(0, "FERROX: mosquitto_new error, exiting\n");
        return false;
    }
    mosquitto* c = mqtt_client;
    mosquitto_threaded_set(c, true);
    FLOG(4, "mosquitto instance created successfully\n");
    check_certificate_files();
    FLOG(6, "ca_path:%s\ncertificate_path:%s\nkey_path:%s\n", ca_file, cert_file, key_file);
    if (mosquitto_tls_set(c, ca_file, nullptr, cert_file, key_file, nullptr) != 0) {
        FLOG(0, "FERROX: mosquitto_tls_set error, exiting\n");
        return false;
    }
    // Certificate and host name of the broker are checked (the library checks the name
    // unless told to be insecure).
    if (mosquitto_tls_opts_set(c, 1, tls_version, nullptr) != 0) {
        FLOG(0, "FERROX: mosquitto_tls_opts_set error, exiting\n");
        return false;
    }
    mosquitto_message_callback_set(c, message_callback);
    mosquitto_publish_callback_set(c, publish_callback);
    mosquitto_subscribe_callback_set(c, subscribe_callback);
    mosquitto_connect_callback_set(c, connect_callback);
    mosquitto_disconnect_callback_set(c, disconnect_callback);
    return true;
}

void connect_and_confirm()
{
    // Cleared before connecting, so that a quick acknowledgement is not wiped out.
    mqtt_settings.shadow_initiated = 0;
    mqtt_settings.connection_confirmed = 0;
    link_up = false;
    FLOG(4, "mosquitto going to connect\n");
    wait_for_gate();
    int64_t now = now_ms();
    int rc = mosquitto_connect(mqtt_client, mqtt_settings.broker_path->c_str(), broker_port,
                               keepalive_s);
    gate_record(gate, rc == 0, now);
    if (rc != 0) {
        FLOG(1, "mosquitto unable to connect\n");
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
            FLOG(1, "mosquitto connection lost\n");
            if (mqtt_reconnect() && subscribe_to_topics())
                publish_shadow_get();
        }
        if (mqtt_settings.shadow_initiated) {
            FLOG(0, "FERROX: AWS shadow state successfully initiated\n");
            return 1;
        }
        if (pass > shadow_passes) {
            FLOG(0, "FERROX: Failed to initiate AWS shadow\n");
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
        FLOG(0,
             "FERROX: PLC configuration not full (orbhub broker path not available), "
             "exiting\n");
        return 0;
    }
    if (!mqtt_settings.orb_device_id) {
        FLOG(0, "FERROX: PLC configuration not full (orbhub device id not found), exiting\n");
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
    link_up = false;
    if (mqtt_client) {
        mosquitto_destroy(mqtt_client);
        mqtt_client = nullptr;
    }
    mosquitto_lib_cleanup();
}

// Publishes on a confirmed connection and flushes with one loop call: for QoS 0 that is
// as far as "delivered" goes. The re-send after a reconnect does not log its publish result.
bool publish_and_flush(const publish_job& job, bool log_publish)
{
    if (!link_up)
        return false;
    int prc = mosquitto_publish(mqtt_client, nullptr, job.topic->c_str(), int(job.payload.size()),
                                job.payload.data(), job.qos, false);
    if (log_publish)
        FLOG(2, "mosquitto_publish result:%d\n", prc);
    int lrc = loop_once(loop_timeout_ms);
    FLOG(2, "mosquitto_loop result:%d\n", lrc);
    return prc == 0 && lrc == 0 && link_up;
}

// After a reconnect the broker's acknowledgement comes through the loop.
void await_connack()
{
    for (int pass = 0; pass < confirm_passes && !link_up; ++pass)
        if (loop_once(confirm_pause_ms) > 0)
            return;
}

int deliver(const publish_job& job)
{
    // A reconnect made moments ago may still await the broker's acknowledgement: wait for it
    // instead of counting the link as down and tearing the fresh connection down again.
    if (!link_up)
        await_connack();
    if (publish_and_flush(job, true)) {
        FLOG(2, "mqtt_data sent successfully\n");
        return 1;
    }
    FLOG(2, "mqtt_data sending failed\n");
    if (!mqtt_reconnect(reconnect_logs::by_caller)) {
        FLOG(2, "mosquitto unable to reconnect\n");
        return 0;
    }
    FLOG(2, "mosquitto_reconnect success\n");
    restore_after_reconnect();
    await_connack();
    if (publish_and_flush(job, false)) {
        FLOG(2, "mosquitto data resend success\n");
        return 1;
    }
    FLOG(2, "mosquitto data resend failed\n");
    return 0;
}

void serve_queue()
{
    for (;;) {
        publish_job* job;
        {
            std::lock_guard lock(queue_mutex);
            if (queue.empty())
                return;
            job = queue.front();
            queue.pop_front();
            job->state = publish_job::taken;
        }
        int delivered = deliver(*job);
        {
            std::lock_guard lock(queue_mutex);
            job->delivered = delivered;
            job->state = publish_job::done;
        }
        job_done.notify_all();
    }
}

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

void run_until_stopped()
{
    while (!stop_requested()) {
        FLOG(4, "main_mqtt_thread running\n");
        serve_queue();
        int rc = loop_once(loop_timeout_ms);
        FLOG(4, "main_mqtt_thread looping res:%d\n", rc);
        if (rc > 0) {
            FLOG(1, "main mosquitto loop connection lost\n");
            if (mqtt_reconnect())
                restore_after_reconnect();
        }
        check_resubscription();
        std::unique_lock lock(queue_mutex);
        work_ready.wait_for(lock, std::chrono::milliseconds(running_pause_ms),
                            [] { return !queue.empty() || stop_requested(); });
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
        std::lock_guard lock(queue_mutex);
        goodbye_sent = true;
    }
    goodbye_done.notify_all();
}

}  // namespace

int link_publish_now(const std::string& topic, std::string_view payload, int qos)
{
    if (!on_network_thread())
        return link_publish_queued(topic, payload, qos) ? MOSQ_ERR_SUCCESS : MOSQ_ERR_NO_CONN;
    return mosquitto_publish(mqtt_client, nullptr, topic.c_str(), int(payload.size()),
                             payload.data(), qos, false);
}

int link_publish_queued(const std::string& topic, std::string_view payload, int qos)
{
    publish_job job{&topic, payload, qos};
    if (!network_thread_known)
        return 0;  // no MQTT thread, no link
    if (on_network_thread())
        return deliver(job);
    std::unique_lock lock(queue_mutex);
    queue.push_back(&job);
    work_ready.notify_one();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(publish_wait_ms);
    job_done.wait_until(lock, deadline, [&] { return job.state == publish_job::done; });
    if (job.state == publish_job::queued) {
        // Withdrawn before the network thread saw it, so it can never go out later.
        std::erase(queue, &job);
        return 0;
    }
    job_done.wait(lock, [&] { return job.state == publish_job::done; });
    return job.delivered;
}

void* main_mqtt_thread(void*)
{
    FLOG(2, "main_mqtt_thread=%d\n", thread_counter);
    if (thread_counter == 0) {
        FLOG(0, "FERROX: no threads for PLC created, MQTT thread also shutting down, exiting\n");
        end_process();
    }
    network_thread = pthread_self();
    network_thread_known = true;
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
        return true;  // no MQTT thread: no session to end
    std::unique_lock lock(queue_mutex);
    work_ready.notify_all();  // the stop flag is set: the running loop's wait ends
    return goodbye_done.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                 [] { return goodbye_sent; });
}
