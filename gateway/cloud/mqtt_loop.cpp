// The MQTT thread: its set-up attempts (mqtt_setup.cpp), then the running loop. It is the
// network thread of the cloud link (see cloud_link.h): every library call on the client is
// made here, every telemetry publish included. The running loop waits on the client's
// socket and on its eventfd (a queued payload, a PLC's health change, the stop) until its
// nearest timed duty (loop_wait_ms), and reads every packet that has arrived, so commands
// are handled within milliseconds and an idle link costs no wake-ups.
#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gateway/cloud/batch.h"
#include "gateway/cloud/cloud.h"
#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"
#include "gateway/cloud/compress.h"
#include "gateway/cloud/link_bytes.h"
#include "gateway/cloud/mqtt_link.h"
#include "gateway/cloud/telemetry_store.h"
#include "gateway/records/stop.h"
#include "platform/log/log.h"

namespace {

using namespace cloud_defaults;

// The running MQTT thread's link, on that thread only: elsewhere null, so a publish from
// any other thread is refused.
thread_local mqtt_link* network_link = nullptr;

void check_resubscription(mqtt_link& l)
{
    if (!l.resubscribe_pending)
        return;
    if (l.subscriptions_acked >= l.subs_expected) {
        FLOG(0, "FERROX: subscribtion to all topics acknowleged\n");
        l.resubscribe_pending = false;
    } else if (now_ms() > l.resubscribe_deadline_ms && link_is_up()) {
        restore_after_reconnect(l);
    }
}

// The connection is gone (lost, refused or never answered): what was in flight goes back
// in front of its store to be sent again unchanged, and the gate sets the next attempt.
void lose_link(mqtt_link& l, int64_t now, link_failure why)
{
    if (!l.refused || why != link_failure::lost)
        note_failure(why);
    FLOG_WARN(1, "main mosquitto loop connection lost\n");
    draw_puback_limit(l);
    if (l.session) {
        FLOG_WARN(0, "FERROX: connection to the broker lost, telemetry is kept until it is back\n");
        l.down_since_ms = now;
    }
    mark_link(false);
    l.session = false;
    l.connecting = false;
    l.refused = false;
    l.resubscribe_pending = false;
    {
        std::lock_guard lock(store_mutex);
        for (int i = 0; i < plc_count(); ++i) {
            store_requeue(store_of(i));
            store_requeue(result_store_of(i));
        }
        l.in_flight_total = 0;
    }
    if (l.client) {
        link_bytes_sample(mosquitto_socket(l.client));
        mosquitto_disconnect(l.client);
    }
    gate_failed(l.gate, now);
}

// A fresh client state for every attempt: nothing of the old connection (its packets,
// its unconfirmed messages) is sent by the library on its own; the stores re-send.
void try_connect(mqtt_link& l, int64_t now)
{
    gate_attempt(l.gate, now);
    count_attempt(l.gate);
    FLOG(4, "mqtt reconnect attempt\n");
    link_bytes_sample(mosquitto_socket(l.client));
    link_bytes_new_connection();
    if (mosquitto_reinitialise(l.client, mqtt_settings.orb_device_id->c_str(), true, &l) !=
            MOSQ_ERR_SUCCESS ||
        !configure_client(l)) {
        FLOG_FATAL("FERROX: mosquitto client cannot be set up again, exiting\n");
        end_process_now(1);
    }
    int rc = mosquitto_connect(l.client, mqtt_settings.broker_path->c_str(), broker_port,
                               mqtt_settings.keepalive_s);
    if (rc != 0) {
        FLOG_WARN(1, "mosquitto unable to reconnect, going to retry\n");
        say_connect_failure(rc, mqtt_settings.broker_path->c_str());
        note_failure(link_failure::connect_failed);
        gate_failed(l.gate, now);
        return;
    }
    FLOG(1, "mosquitto reconnected successfully\n");
    l.connecting = true;
    l.connack_deadline_ms = now + connack_wait_ms;
}

// The PLC whose oldest waiting payload in `store` is the oldest of all, or -1.
int oldest_waiting(plc_store& (*store)(int) = store_of)
{
    int best = -1;
    uint64_t seq = 0;
    for (int i = 0; i < plc_count(); ++i) {
        const plc_store& s = store(i);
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
    return oldest_waiting() >= 0 || oldest_waiting(result_store_of) >= 0;
}

// The batch window in use: budget_batch_s once this month's budget is passed.
int batch_window_s()
{
    if (mqtt_settings.budget_batch_s > 0 && link_bytes_now().over_budget)
        return mqtt_settings.budget_batch_s;
    return mqtt_settings.batch_s;
}

size_t batch_limit()
{
    return size_t(mqtt_settings.batch_kb) * 1024;
}

// Under store_mutex: when the waiting telemetry is to go out as a batch. Its window ends
// batch_s after the first of it was seen; it goes at once when it would fill a batch, or
// when a GET_DATA answer waits behind it.
int64_t batch_due_ms(const mqtt_link& l, int window_s)
{
    size_t bytes = 0;
    for (int i = 0; i < plc_count(); ++i)
        for (const stored_payload& p : store_of(i).waiting) {
            if (p.at_once)
                return 0;
            bytes += p.text.size();
        }
    if (bytes >= batch_limit())
        return 0;
    return l.batch_open_ms + int64_t(window_s) * 1000;
}

// Under store_mutex: the waiting payloads of all PLCs in the order made, as (slot, index in
// its waiting list), up to the first GET_DATA answer and within batch_kb (at least one).
std::vector<std::pair<int, size_t>> batch_members(std::string& text)
{
    std::vector<std::pair<int, size_t>> members;
    std::array<size_t, MAX_PLCS> next{};
    text = batch_head(mqtt_settings.orb_device_id ? std::string_view(*mqtt_settings.orb_device_id)
                                                  : std::string_view());
    for (;;) {
        int best = -1;
        for (int i = 0; i < plc_count(); ++i) {
            const plc_store& s = store_of(i);
            if (!all_plcs_cfg[i] || next[size_t(i)] >= s.waiting.size())
                continue;
            if (best < 0 ||
                s.waiting[next[size_t(i)]].seq < store_of(best).waiting[next[size_t(best)]].seq)
                best = i;
        }
        if (best < 0)
            break;
        const stored_payload& p = store_of(best).waiting[next[size_t(best)]];
        if (p.at_once)
            break;
        const plc_config& plc = *all_plcs_cfg[best];
        std::string_view serial =
            plc.orb_asset_serial ? std::string_view(*plc.orb_asset_serial) : std::string_view();
        const bool first = members.empty();
        if (!first && text.size() + batch_entry_size(first, serial, p.text) + batch_tail.size() >
                          batch_limit())
            break;
        batch_append(text, first, serial, p.text);
        members.push_back({best, next[size_t(best)]++});
    }
    text += batch_tail;
    return members;
}

// Batches: publishes one batch of the waiting telemetry when it is due; a GET_DATA answer
// at the front goes alone, on its PLC's topic. Returns false when nothing (more) can go.
bool pump_batch(mqtt_link& l, int64_t now, int window_s)
{
    const int qos = mqtt_settings.telemetry_qos;
    std::unique_lock lock(store_mutex);
    int slot = oldest_waiting();
    if (slot < 0) {
        l.batch_open_ms = 0;
        return false;
    }
    if (l.batch_open_ms == 0)
        l.batch_open_ms = now;
    if (store_of(slot).waiting.front().at_once) {
        plc_store& s = store_of(slot);
        const std::string& text = s.waiting.front().text;
        std::string topic = telemetry_topic(*all_plcs_cfg[slot]);
        int mid = 0;
        int rc = mosquitto_publish(l.client, &mid, topic.c_str(), int(text.size()), text.data(),
                                   qos, false);
        FLOG(2, "mosquitto_publish result:%d\n", rc);
        if (rc != MOSQ_ERR_SUCCESS)
            return false;
        store_take(s, mid);
    } else {
        if (now < batch_due_ms(l, window_s))
            return false;
        std::string text;
        std::vector<std::pair<int, size_t>> members = batch_members(text);
        std::vector<uint64_t> seqs;
        for (const auto& m : members)
            seqs.push_back(store_of(m.first).waiting[m.second].seq);
        // Compressing a large batch takes a router tens of milliseconds and more: the pollers
        // hand their payloads over meanwhile. Only this thread takes from the stores; a
        // poller's push may drop the oldest waiting payloads when a store is full, so the
        // members are checked again before they are taken. A full store drops on every push,
        // so after one stale batch the next is compressed under the lock: the backlog of an
        // outage cannot starve the batches.
        const bool unlocked = !l.batch_under_lock;
        if (unlocked)
            lock.unlock();
        std::string message;
        // The library failing (memory) sends the batch as it is: it still decodes.
        if (!frame_batch(compression(mqtt_settings.compress), text, message))
            message = std::move(text);
        if (unlocked)
            lock.lock();
        for (size_t k = 0; k < members.size(); ++k) {
            const plc_store& s = store_of(members[k].first);
            if (members[k].second >= s.waiting.size() ||
                s.waiting[members[k].second].seq != seqs[k]) {
                l.batch_under_lock = true;  // dropped meanwhile: the next pass makes it anew
                return false;
            }
        }
        l.batch_under_lock = false;
        std::string topic = batch_topic();
        int mid = 0;
        int rc = mosquitto_publish(l.client, &mid, topic.c_str(), int(message.size()),
                                   message.data(), qos, false);
        FLOG(2, "mosquitto_publish result:%d\n", rc);
        if (rc != MOSQ_ERR_SUCCESS)
            return false;
        // Each member leaves its store only on the batch's confirmation (one id for all).
        for (const auto& m : members)
            store_take(store_of(m.first), mid);
        l.batch_open_ms = oldest_waiting() >= 0 ? now : 0;
    }
    if (l.in_flight_total == 0)
        l.last_progress_ms = now;
    ++l.in_flight_total;
    l.next_publish_ms = now + publish_gap_ms;
    return true;
}

// Publishes waiting telemetry, oldest first, at most max_in_flight unconfirmed and at most
// one every publish_gap_ms. The library only queues here (threaded mode), so the store
// lock held around the call is never needed by a callback inside it.
void pump(mqtt_link& l, int64_t now)
{
    if (const int window_s = batch_window_s(); window_s > 0) {
        while (l.in_flight_total < max_in_flight && now >= l.next_publish_ms &&
               pump_batch(l, now, window_s)) {
        }
        return;
    }
    const int qos = mqtt_settings.telemetry_qos;
    while (l.in_flight_total < max_in_flight && now >= l.next_publish_ms) {
        std::lock_guard lock(store_mutex);
        // A write's answer goes ahead of the telemetry: the cloud waits for it.
        const int result_slot = oldest_waiting(result_store_of);
        const bool result = result_slot >= 0;
        int slot = result ? result_slot : oldest_waiting();
        if (slot < 0)
            return;
        plc_store& s = result ? result_store_of(slot) : store_of(slot);
        const std::string& text = s.waiting.front().text;
        std::string topic =
            result ? result_topic(*all_plcs_cfg[slot]) : telemetry_topic(*all_plcs_cfg[slot]);
        int mid = 0;
        int rc = mosquitto_publish(l.client, &mid, topic.c_str(), int(text.size()), text.data(),
                                   result ? 1 : qos, false);
        FLOG(2, "mosquitto_publish result:%d\n", rc);
        if (rc != MOSQ_ERR_SUCCESS)
            return;  // the loop notices a dead link; the payload stays waiting
        if (l.in_flight_total == 0)
            l.last_progress_ms = now;
        store_take(s, mid);
        ++l.in_flight_total;
        l.next_publish_ms = now + publish_gap_ms;
    }
}

// Reads every packet that has arrived (and what TLS holds buffered), not just one.
int read_all(mqtt_link& l)
{
    for (int n = 0; n < 1000; ++n) {
        int rc = mosquitto_loop_read(l.client, 1);
        if (rc != MOSQ_ERR_SUCCESS)
            return rc;
        int fd = mosquitto_socket(l.client);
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
loop_deadlines deadlines_now(const mqtt_link& l, int64_t spool_next)
{
    const bool up = link_is_up();
    loop_deadlines d;
    if (!l.session && !l.connecting)
        d.reconnect =
            std::max(l.gate.next_allowed_ms, l.gate.last_attempt_ms + reconnect_min_gap_ms);
    if (l.connecting)
        d.connack = l.connack_deadline_ms;
    if (up && l.in_flight_total < max_in_flight && backlog_waiting()) {
        d.publish = l.next_publish_ms;
        if (const int window_s = batch_window_s(); window_s > 0) {
            std::lock_guard lock(store_mutex);
            if (l.batch_open_ms > 0)
                d.publish = std::max(d.publish, batch_due_ms(l, window_s));
        }
    }
    if (up && l.in_flight_total > 0)
        d.puback = l.last_progress_ms + l.puback_limit_ms;
    if (l.resubscribe_pending && up)
        d.resubscribe = l.resubscribe_deadline_ms + 1;  // sent again once past it
    if (up && !l.resubscribe_pending)
        d.health = l.health.next_ms;
    d.spool = spool_next;
    if (mosquitto_socket(l.client) >= 0)
        d.keepalive = l.last_misc_ms + keepalive_check_ms_for(mqtt_settings.keepalive_s);
    return d;
}

// The month's count in the shadow, where the fleet's bill can be watched.
void report_link_bytes()
{
    link_bytes_view v = link_bytes_now();
    char doc[200];
    std::snprintf(doc, sizeof doc,
                  "{\"state\":{\"reported\":{\"link.bytes_month\":%llu,\"link.over_budget\":%s,"
                  "\"link.batch_s\":%d}}}",
                  static_cast<unsigned long long>(period_total(v.this_month)),
                  v.over_budget ? "true" : "false", batch_window_s());
    int rc = link_publish_now(shadow_topic("update"), doc, 1);
    FLOG(2, "link bytes report, mosquitto_publish result:%d\n", rc);
}

}  // namespace

void draw_puback_limit(mqtt_link& l)
{
    l.puback_limit_ms = puback_wait_ms + gate_random(l.gate) % (puback_wait_ms + 1);
}

void publish_callback(struct mosquitto*, void* userdata, int mid)
{
    mqtt_link& l = link_of(userdata);
    {
        std::lock_guard lock(store_mutex);
        // A batch's payloads share its one message id, in every PLC's store.
        bool confirmed = false;
        for (int i = 0; i < plc_count(); ++i) {
            if (!all_plcs_cfg[i])
                continue;
            bool here = false;
            while (store_confirm(store_of(i), mid))
                here = true;
            if (here)
                report_drops(store_of(i), *all_plcs_cfg[i]);
            confirmed = confirmed || here;
        }
        if (confirmed) {
            --l.in_flight_total;
            l.last_progress_ms = now_ms();
            return;
        }
        for (int i = 0; i < plc_count(); ++i) {
            if (!all_plcs_cfg[i] || !store_confirm(result_store_of(i), mid))
                continue;
            --l.in_flight_total;
            l.last_progress_ms = now_ms();
            return;
        }
    }
    FLOG(2, "%s", callback_rule);
    FLOG(2, "Publish shadow callback\n");
    FLOG(2, "%s", callback_rule);
    ++l.publishes_acked;
}

void run_until_stopped(mqtt_link& l)
{
    l.running = true;
    l.session = true;
    l.last_progress_ms = now_ms();
    l.last_misc_ms = l.last_progress_ms;
    l.health.next_ms = no_deadline;
    // A PLC's health change wakes the loop as a queued payload does: report_health looks at
    // once. Registered before the first pass, so an earlier change is seen by that pass.
    listen_for_changes(network_wake_fd(), health_change);
    while (!stop_requested()) {
        int64_t now = now_ms();
        gate_tick(l.gate, now);
        link_bytes_sample(mosquitto_socket(l.client));
        if (link_bytes_tick(std::time(nullptr)) && link_is_up())
            report_link_bytes();
        bool socket_gone = mosquitto_socket(l.client) < 0;
        if ((l.session || l.connecting) && (l.refused || socket_gone))
            lose_link(l, now, link_failure::lost);
        if (l.connecting && now >= l.connack_deadline_ms)
            lose_link(l, now, link_failure::no_connack);
        if (link_is_up() && l.in_flight_total > 0 &&
            now - l.last_progress_ms >= l.puback_limit_ms) {
            FLOG_WARN(0, "FERROX: broker confirmed no telemetry for %d s, reconnecting\n",
                      static_cast<int>((now - l.last_progress_ms) / 1000));
            lose_link(l, now, link_failure::no_puback);
        }
        if (!l.session && !l.connecting && gate_may_try(l.gate, now))
            try_connect(l, now);
        if (link_is_up())
            pump(l, now);
        if (mosquitto_want_write(l.client) && mosquitto_loop_write(l.client, 1) > 0 &&
            (l.session || l.connecting))
            lose_link(l, now, link_failure::lost);
        check_resubscription(l);
        if (link_is_up() && !l.resubscribe_pending)
            report_health(l.health, now);
        const int64_t spool_next = spool_tick(now, link_is_up());

        pollfd fds[2] = {{network_wake_fd(), POLLIN, 0}, {mosquitto_socket(l.client), 0, 0}};
        if (fds[1].fd >= 0)
            fds[1].events = short(POLLIN | (mosquitto_want_write(l.client) ? POLLOUT : 0));
        int wait = loop_wait_ms(deadlines_now(l, spool_next), now);
        if (fds[0].fd < 0)  // no eventfd (none could be made): nothing but time wakes the loop
            wait = std::min(wait, 1000);
        int n = poll(fds, fds[1].fd >= 0 ? 2 : 1, wait);
        FLOG(4, "main_mqtt_thread looping res:%d\n", n);
        if (n > 0 && (fds[0].revents & POLLIN))
            drain_wake_fd();
        int rc = MOSQ_ERR_SUCCESS;
        if (n > 0 && fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)))
            rc = read_all(l);
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(l.client))
            rc = mosquitto_loop_write(l.client, 1);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_loop_misc(l.client);  // keep-alive
        // Counted even after an error: the link is then made anew, with its own checks.
        l.last_misc_ms = now_ms();
        if (rc != MOSQ_ERR_SUCCESS && (l.session || l.connecting))
            lose_link(l, now_ms(), link_failure::lost);
    }
}

int link_publish_now(const std::string& topic, std::string_view payload, int qos)
{
    mqtt_link* l = network_link;
    if (!l)
        return MOSQ_ERR_NO_CONN;
    return mosquitto_publish(l->client, nullptr, topic.c_str(), int(payload.size()), payload.data(),
                             qos, false);
}

void* main_mqtt_thread(void*)
{
    // The threads as the message has always counted them: the pollers and this one.
    FLOG(2, "main_mqtt_thread=%d\n", plc_count() + 1);
    if (plc_count() == 0) {
        FLOG_FATAL("FERROX: no threads for PLC created, MQTT thread also shutting down, exiting\n");
        end_process_now(1);
    }
    mqtt_link link;
    network_link = &link;
    note_network_thread();
    link.gate.max_s = mqtt_settings.reconnect_max_s;
    link.gate.seed = uint32_t(now_ms()) ^ (uint32_t(getpid()) << 16) ^ 0x9e3779b9u;
    draw_puback_limit(link);
    link.down_since_ms = now_ms();
    link_bytes_load();
    spool_read_back();
    FLOG(2, "going to get mqtt_get_initial_state\n");
    while (!mqtt_get_initial_state(link) && !stop_requested()) {
        FLOG(2, "Cleaning up and Trying to get the initial state again\n");
        mqtt_cleanup(link);
        pause_unless_stopping(std::chrono::seconds(1));
    }
    if (!stop_requested()) {
        FLOG(0, "FERROX: Have the initial state from AWS\n");
        run_until_stopped(link);
    }
    // Counted and saved before the DISCONNECT: the stop ends the process soon after it.
    if (link.client)
        link_bytes_sample(mosquitto_socket(link.client));
    link_bytes_save();
    say_goodbye(link);
    network_link = nullptr;
    return nullptr;
}
