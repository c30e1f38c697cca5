// Built-in serial ports, USB serial adapters and the device links under /dev.
#pragma once

#include <string>

#include "portwatch/event.h"

namespace pw {

// Links `link_path` to "/dev/<devname>": 0 made, 1 link or device node in the way,
// otherwise the failing system result. Label and kind only go into messages.
int make_device_link(const std::string& devname, const char* link_path, const char* label,
                     const char* kind);

// ttyAH0 253:0 -> /dev/rs485, then the transceiver's direction pin is set to output.
void rs485_rule(const hotplug_event& ev);

// Records the adapter in the path file and restarts serbridge once per driver name found
// in the interface's uevent text.
void adapter_scan(const run_state& run, const std::string& uevent);

// The built-in RS232 converter (first usb-serial or CDC ACM device) -> /dev/rs232.
void rs232_rule(const run_state& run);

// True for the products of the built-in RS232 converter chip.
bool is_rs232_product(const std::string& product);

}  // namespace pw
