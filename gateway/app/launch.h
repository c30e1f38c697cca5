// Thread launch: one poller thread per valid PLC (at most 6), then the MQTT thread.
#pragma once

#include <memory>

#include "gateway/records/records.h"

// Starts the PLC's poller thread over the backend that fits it and keeps the record in
// all_plcs_cfg; releases it when 6 PLCs are in already.
void launch_plc_thread(std::unique_ptr<plc_config> plc);

// The poller kind launch_plc_thread would start for the PLC ("Modbus TCP", "ferrox TCP",
// "Modbus RTU", "ferrox serial"), or null.
const char* poller_kind_name(const plc_config& plc);

// Starts the MQTT thread once at least one PLC thread runs; ends the process when the
// thread cannot be created.
void start_mqtt_thread();
