// The pollers' hand-over of telemetry: each PLC's payloads go into its store, bounded by
// bytes (the oldest go first), and the network thread is woken to send them.
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>

#include "gateway/cloud/cloud_link.h"
#include "gateway/cloud/telemetry_store.h"
#include "platform/log/log.h"

// Takes a payload from the calling thread, numbers it and pushes it into its PLC's store under
// store_mutex, then signals an eventfd. The lock ends before the signal, so the woken thread need
// not wait for it. The counters and contents read back for a slot are taken under the same mutex.
std::mutex store_mutex;

namespace {

std::array<plc_store, MAX_PLCS> stores;
uint64_t seq_counter = 0;

// Matches by address, so a copy of a PLC's config has no slot and gives -1; its payload is then
// logged but not stored.
int slot_of(const plc_config& plc)
{
    for (int i = 0; i < MAX_PLCS; ++i)
        if (all_plcs_cfg[i] == &plc)
            return i;
    return -1;
}

}  // namespace

// Neither locks nor checks the range: the caller holds store_mutex while it uses the reference and
// passes 0 to MAX_PLCS - 1.
plc_store& store_of(int slot)
{
    return stores[slot];
}

size_t store_limit_bytes()
{
    return size_t(mqtt_settings.store_kb) * 1024;
}

uint64_t next_store_seq()
{
    return ++seq_counter;
}

// Made at its first use, by whichever thread comes first (a poller's first payload, the
// MQTT thread's first wait, the stop), and never closed: -1 for good when none could be
// made, and then the loop looks at least every second instead.
int network_wake_fd()
{
    static const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return wake_fd;
}

void wake_network_thread()
{
    uint64_t one = 1;
    if (const int fd = network_wake_fd(); fd >= 0)
        (void)!write(fd, &one, sizeof one);
}

void report_drops(plc_store& s, const plc_config& plc)
{
    if (s.dropped == 0)
        return;
    FLOG_WARN(0, "FERROX: telemetry store of PLC [%s] was full, %lld oldest payloads dropped\n",
              plc.serial_number ? plc.serial_number->c_str() : "", (long long)s.dropped);
    // Starts the count for the next warning; dropped_total is left alone.
    s.dropped = 0;
}

void send_data_to_orbhub(std::string payload, plc_config& plc)
{
    int slot = slot_of(plc);
    FLOG(2, "MQTT data from PLC to server PLC [%s], topic:[%s], data:[%s] \n",
         plc.serial_number ? plc.serial_number->c_str() : "", telemetry_topic(plc).c_str(),
         payload.c_str());
    if (slot < 0)
        return;
    {
        std::lock_guard lock(store_mutex);
        stored_payload p{std::move(payload), next_store_seq()};
        // Read while its cycle runs: the poller clears it only after handing the payload on.
        p.at_once = plc.shared.getdata_requested == 1;
        store_push(stores[slot], std::move(p), store_limit_bytes());
    }
    wake_network_thread();
}

telemetry_counts telemetry_counts_of(int slot)
{
    if (slot < 0 || slot >= MAX_PLCS)
        return {};
    std::lock_guard lock(store_mutex);
    const plc_store& s = stores[slot];
    return telemetry_counts{s.waiting.size() + s.in_flight.size(), s.stored_total, s.dropped_total,
                            s.sent_total, result_store_of(slot).sent_total};
}

std::vector<std::string> stored_telemetry(int slot)
{
    if (slot < 0 || slot >= MAX_PLCS)
        return {};
    std::lock_guard lock(store_mutex);
    return store_contents(stores[slot]);
}
