#include "gateway/app/launch.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "gateway/cloud/cloud.h"
#include "gateway/cloud/saved_periods.h"
#include "gateway/polling/backend.h"
#include "gateway/polling/poll_loop.h"
#include "gateway/polling/poller_log.h"
#include "gateway/polling/tag_writes.h"
#include "gateway/records/stop.h"
#include "platform/log/log.h"
#include "platform/thread/thread_start.h"

namespace {

// Stacks sized for what the threads use, with a wide margin: a poller's deepest path (an
// exchange, the payload, a log line) stays under 16 kB, the MQTT thread's (a TLS handshake
// inside a reconnect) under 24 kB; tests/system/core checks the high-water marks.
constexpr std::size_t POLLER_STACK_BYTES = 64 * 1024;
constexpr std::size_t MQTT_STACK_BYTES = 128 * 1024;

// What each poller thread is started with, one per slot, for the life of the process.
std::array<poll_start, MAX_PLCS> poll_starts;

// The cloud's write requests go to the PLC's writer thread.
void take_tag_write(int plc_index, plc_config& plc, int tag_number, std::string value,
                    std::string request_id)
{
    queue_tag_write(plc_index, plc, tag_number, std::move(value), std::move(request_id));
}

}  // namespace

const char* poller_kind_name(const plc_config& plc)
{
    const backend* kind = backend_for(plc);
    return kind ? kind->name : nullptr;
}

void launch_plc_thread(std::unique_ptr<plc_config> plc)
{
    const int slot = plc_count();
    if (slot >= MAX_PLCS) {
        FLOG(1, "Maximum thread count reached [%d], clearing data structures\n", MAX_PLCS);
        release_plc_config(std::move(plc));
        return;
    }
    all_plcs_cfg[slot] = plc.get();
    FLOG(1, "+++++++++++plc config added to all_plcs_cfg[%d]++++++++++++++++++++\n", slot);

    const backend* kind = backend_for(*plc);
    // Before its poller runs: with saved periods it polls at once, the shadow or not.
    if (kind)
        use_saved_periods(*plc);
    poll_starts[slot] = poll_start{plc.get(), kind, send_data_to_orbhub};
    char name[24];  // the slot numbers are small: "poll 5" at most
    std::snprintf(name, sizeof name, "poll %d", slot);
    if (kind && start_thread(nullptr, poll_thread, &poll_starts[slot], POLLER_STACK_BYTES, name,
                             true)) {  // detached: never joined, it ends only with a stop
        log_started(*kind, plc->name ? plc->name->c_str() : "");
        plc.release();  // the thread owns it now, for the life of the process
        set_plc_count(slot + 1);
        return;
    }
    // Not started: the slot is taken by the next valid PLC; nothing may point at a
    // released record meanwhile.
    all_plcs_cfg[slot] = nullptr;
    release_plc_config(std::move(plc));
}

void start_mqtt_thread()
{
    if (plc_count() == 0)
        return;
    FLOG(1, "starting the MQTT thread\n");
    set_tag_write_handler(take_tag_write);
    set_write_result_handler(send_write_result);  // it sends nothing unless write_results is 1
    if (!start_thread(nullptr, main_mqtt_thread, nullptr, MQTT_STACK_BYTES, "cloud", true)) {
        FLOG_FATAL("FERROX: Unable to start MQTT handler thread, exiting\n");
        end_process_now(1);
    }
    FLOG(1, "MQTT thread started sucessfully\n");
}
