// The configuration loader: reads the four UCI packages once at start, builds and
// validates one plc_config per PLC and hands every valid one to the launch step before
// the next PLC section is read. Fatal failures end the process with status 1.
#pragma once

#include <memory>

#include "gateway/app/collector.h"
#include "gateway/app/launch.h"
#include "gateway/polling/transport.h"
#include "gateway/records/records.h"
#include "platform/uci/uci.h"

// The loader's default release of its UCI context, once loading is done: logs and frees.
void free_uci_context(uci_context* ctx);

// What the loader does beyond reading the store. The daemon uses the defaults; the unit
// tests take the records instead of starting threads.
struct loader_steps {
    const char* confdir = nullptr;  // null: the store's own directory
    uci_context* (*alloc_context)() = uci_alloc_context;
    void (*free_context)(uci_context*) = free_uci_context;  // at the end of a load
    void (*collect)() = collect_extra_data;
    unique_fd (*init_serial)(plc_config&) = open_serial_line;
    void (*launch)(std::unique_ptr<plc_config>) = launch_plc_thread;
    void (*start_mqtt)() = start_mqtt_thread;
    void (*refused)(const plc_config&) = nullptr;  // told of each PLC not fully configured
};

void load_configuration(const loader_steps& steps = loader_steps{});
