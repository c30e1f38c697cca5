// What the rest of the gateway sees of the cloud link: its status (for the status file)
// and the stop's wait for the DISCONNECT. The MQTT thread writes both; any thread reads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>

#include "gateway/cloud/cloud.h"
#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/mqtt_link.h"
#include "gateway/records/clocks.h"
#include "platform/log/log.h"
#include "platform/thread/cond_var.h"

namespace {

// What the status file says of each link_failure, in the enum's order.
constexpr const char* failure_texts[] = {
    "",                          // none
    "refused by the broker",     // refused
    "no answer to CONNECT",      // no_connack
    "connection lost",           // lost
    "broker confirmed nothing",  // no_puback
    "connect failed",            // connect_failed
};
static_assert(std::size(failure_texts) ==
              static_cast<std::size_t>(link_failure::connect_failed) + 1);

const char* failure_text(int f)
{
    return f >= 0 && f < static_cast<int>(std::size(failure_texts)) ? failure_texts[f] : "";
}

// Written by the MQTT thread only; read by any thread (std::atomic each, the goodbye under
// its mutex).
struct link_record {
    std::atomic<bool> up{false};  // broker accepted the connection and no loop error since
    std::atomic<int64_t> since_s{0};
    std::atomic<int64_t> since_mono_s{0};
    std::atomic<int64_t> attempts{0};
    std::atomic<int> last_failure{0};
    std::atomic<bool> thread_runs{false};  // the MQTT thread started: a DISCONNECT will come
    std::mutex goodbye_mutex;
    bool goodbye_sent = false;  // guarded by goodbye_mutex
    cond_var goodbye_done;
};

link_record record;

}  // namespace

void mark_link(bool up)
{
    if (record.up.exchange(up) != up) {
        record.since_mono_s = monotonic_s();  // before: a reader that sees since sees it too
        record.since_s = wall_s();
        notify_change(link_change);
    }
}

bool link_is_up()
{
    return record.up;
}

void note_failure(link_failure f)
{
    if (record.last_failure.exchange(static_cast<int>(f)) != static_cast<int>(f))
        notify_change(link_change);
}

void count_attempt(const reconnect_gate& g)
{
    record.attempts = g.attempts;
    notify_change(link_change);
}

void note_network_thread()
{
    record.thread_runs = true;
}

link_status cloud_link_status()
{
    return link_status{record.up.load(), record.since_s.load(), record.since_mono_s.load(),
                       record.attempts.load(), failure_text(record.last_failure.load())};
}

// A clean end of the session: DISCONNECT, so that the broker drops the session at once
// rather than after the keep-alive, and sends no will. Queued publishes are not served.
void say_goodbye(mqtt_link& l)
{
    if (l.client) {
        int rc = mosquitto_disconnect(l.client);
        // The packet goes out with the loop's next write; the loop then reports no link.
        for (int pass = 0; rc == MOSQ_ERR_SUCCESS && pass < cloud_defaults::goodbye_passes; ++pass)
            rc = loop_once(l, cloud_defaults::loop_timeout_ms);
        FLOG(0, "FERROX: disconnected from the broker\n");
        // The client lives in the thread's state, which ends with the thread: freed here,
        // before the stop may end the process, so nothing of the session is left behind.
        mosquitto_destroy(l.client);
        l.client = nullptr;
    }
    {
        std::lock_guard lock(record.goodbye_mutex);
        record.goodbye_sent = true;
    }
    record.goodbye_done.notify_all();
}

bool mqtt_stop(int limit_ms)
{
    if (!record.thread_runs)
        return true;        // no MQTT thread: no session to end
    wake_network_thread();  // the stop flag is set: the running loop's wait ends
    std::unique_lock lock(record.goodbye_mutex);
    return record.goodbye_done.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                        [] { return record.goodbye_sent; });
}
