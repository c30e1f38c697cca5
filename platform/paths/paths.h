// The fixed places ferrox_master and portwatch share: portwatch makes the port links and
// records the USB adapter's name; the gateway opens what they name and locks the lines.
// Other programs on the router use the same names, so they never change.
#pragma once

namespace paths {

inline constexpr const char* rs232_link = "/dev/rs232";  // built-in RS232 port
inline constexpr const char* rs485_link = "/dev/rs485";  // built-in RS485 port
// The kernel name (such as "ttyUSB0") of the last USB serial adapter plugged in.
inline constexpr const char* usb_name_file = "/tmp/USB_to_serial_dev_path";
// The longest name portwatch records there and the gateway takes ("ttyUSB" and 9 digits).
inline constexpr int usb_name_max = 15;
inline constexpr const char* device_dir = "/dev";  // where the adapter's node is; no slash
inline constexpr const char* lock_file_name = "/tmp/%s-lock";  // printf format: one per serial line

}  // namespace paths
