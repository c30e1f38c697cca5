// Tells the network interface manager that a modem interface is available.
#pragma once

#include <string>

namespace pw {

// The notification text: {"action":5,"available":true,"interface":<name>}.
std::string notify_proto_json(const char* interface_name);

// 0 when the manager accepted it, -1 when the ubus client cannot be run, otherwise the
// client's exit status (128 + signal number when it was killed).
int proto_set_aviable(const char* interface_name);

// The same through the client at `ubus_path`.
int proto_set_aviable_with(const char* ubus_path, const char* interface_name);

}  // namespace pw
