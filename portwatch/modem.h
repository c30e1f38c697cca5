// Provisioning of a known USB cellular modem, one port per run.
#pragma once

#include "portwatch/event.h"
#include "portwatch/modem_table.h"

namespace pw {

// Runs the model's procedure for the event's interface.
void modem_block(const modem_model& model, run_state& run);

// The interface name of the model after its rule (reads network.ppp/wan.ifname).
std::string modem_ifname(const modem_model& model);

// Notifies the interface manager, repeating while it refuses; returns its last answer (0:
// accepted). On a refusal the caller says so and ends the run.
int notify_with_retry(const char* interface_name);

// Copies the access settings of network.ppp into both SIM card profiles.
void copy_sim_profiles();

}  // namespace pw
