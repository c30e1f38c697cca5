// One hotplug run: event intake, classification and the rules for the device.
#pragma once

#include "portwatch/event.h"

namespace pw {

// Handles the event of the environment; returns the exit status.
int run_event();

}  // namespace pw
