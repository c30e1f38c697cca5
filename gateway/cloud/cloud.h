// The cloud link's entry points used by the rest of the gateway.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "gateway/core/records.h"

inline constexpr int UNSENT_SLOTS = 32;

// A poller's store of payloads that could not be delivered yet; slot 0 is the oldest.
using unsent_store = std::array<std::optional<std::string>, UNSENT_SLOTS>;

// The MQTT thread (started with all_plcs_cfg as its argument); returns once the gateway
// is stopping (gateway/core/stop.h), after sending DISCONNECT.
void* main_mqtt_thread(void* arg);

// For the stop, after request_stop(): wakes the MQTT thread and waits up to limit_ms for
// its DISCONNECT; true when it was sent, or when there is no MQTT thread.
bool mqtt_stop(int limit_ms);

// Re-sends stored payloads, then publishes `payload` on the PLC's telemetry topic;
// keeps it in `unsent_data` when it cannot be delivered.
void send_data_to_orbhub(std::string payload, unsent_store& unsent_data, plc_config& plc);
