#include "gateway/core/launch.h"

#include <array>
#include <cstdlib>
#include <string_view>

#include "gateway/cloud/cloud.h"
#include "gateway/core/log.h"
#include "gateway/polling/pollers.h"

namespace {

struct poller_kind {
    std::string_view communication_method;
    bool modbus;  // plc_model is exactly "modbus_slave"
    void* (*entry)(void*);
    const char* started_format;
    const char* name;  // for the configuration check
};

constexpr std::array<poller_kind, 4> poller_kinds{{
    {"tcp_ip", true, modbus_tcp_device_thread, "FERROX: MODBUS TCP device thread started [%s]\n",
     "Modbus TCP"},
    {"tcp_ip", false, tcp_device_thread, "FERROX: TCP device thread started [%s]\n", "ferrox TCP"},
    {"serial", true, modbus_serial_device_thread,
     "FERROX: MODBUS serial device thread started [%s]\n", "Modbus RTU"},
    {"serial", false, serial_device_thread, "FERROX: serial device thread started [%s]\n",
     "ferrox serial"},
}};

const poller_kind* poller_kind_for(const plc_config& plc)
{
    if (!plc.communication_method)
        return nullptr;
    bool modbus = plc.plc_model && *plc.plc_model == "modbus_slave";
    for (const auto& k : poller_kinds)
        if (k.communication_method == *plc.communication_method && k.modbus == modbus)
            return &k;
    return nullptr;
}

}  // namespace

const char* poller_kind_name(const plc_config& plc)
{
    const poller_kind* kind = poller_kind_for(plc);
    return kind ? kind->name : nullptr;
}

void launch_plc_thread(std::unique_ptr<plc_config> plc)
{
    if (thread_counter >= MAX_PLCS) {
        FLOG(1, "Maximum thread count reached [%d], clearing data structures\n", MAX_PLCS);
        release_plc_config(std::move(plc));
        return;
    }
    int slot = thread_counter;
    all_plcs_cfg[slot] = plc.get();
    all_plcs_cfg[slot] = plc.get();
    FLOG(1, "+++++++++++plc config added to all_plcs_cfg[%d]++++++++++++++++++++\n", slot);

    const poller_kind* kind = poller_kind_for(*plc);
    if (kind && pthread_create(&thread_handles[slot], nullptr, kind->entry, plc.get()) == 0) {
        pthread_detach(thread_handles[slot]);  // never joined: it ends only with a stop
        FLOG(0, kind->started_format, plc->name ? plc->name->c_str() : "");
        plc.release();  // the thread owns it now, for the life of the process
        ++thread_counter;
        return;
    }
    // Not started: the slot is taken by the next valid PLC; nothing may point at a
    // released record meanwhile.
    all_plcs_cfg[slot] = nullptr;
    all_plcs_cfg[slot] = nullptr;
    release_plc_config(std::move(plc));
}

void start_mqtt_thread()
{
    if (thread_counter == 0)
        return;
    FLOG(1, "starting the MQTT thread\n");
    int slot = thread_counter;
    // Counted before the thread exists, so that it sees its own count from its first read;
    // a failed creation ends the process anyway.
    ++thread_counter;
    if (pthread_create(&thread_handles[slot], nullptr, main_mqtt_thread, &all_plcs_cfg) != 0) {
        FLOG(0, "FERROX: Unable to start MQTT handler thread, exiting\n");
        std::exit(1);
    }
    pthread_detach(thread_handles[slot]);
    FLOG(1, "MQTT thread started sucessfully\n");
}
