// Provisioning of a known USB cellular modem, one port per run.
#pragma once

#include "portwatch/event.h"
#include "portwatch/modem_table.h"

namespace pw {

// Runs the model's procedure for the event's interface.
void modem_block(const modem_model& model, run_state& run);

// The interface name of the model after its rule (reads network.ppp/wan.ifname).
std::string modem_ifname(const modem_model& model);

// Notifies the interface manager, repeating while it refuses; ends the run on giving up.
void notify_with_retry(const char* interface_name, const char* failure_fmt);

// Copies the access settings of network.ppp into both SIM card profiles.
void copy_sim_profiles();

}  // namespace pw
