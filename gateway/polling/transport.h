// The transports every path to a PLC shares: the TCP connection and the serial line's
// set-up. None keeps state of its own; all may run in any thread at once.
#pragma once

#include <termios.h>

#include "gateway/records/records.h"
#include "platform/fd/unique_fd.h"
#include "platform/paths/paths.h"

// Fixed places and pauses of the transports.
inline constexpr auto RS232_DEVICE_PATH = paths::rs232_link;  // link made by portwatch
inline constexpr auto RS485_DEVICE_PATH = paths::rs485_link;  // link made by portwatch
inline constexpr auto USB_PATH_FILE = paths::usb_name_file;   // adapter's name
inline constexpr auto DEVICE_DIR = paths::device_dir;         // where the adapter's node is
inline constexpr unsigned CONNECT_RETRY_PAUSE_S = 5;          // between TCP connect attempts
inline constexpr unsigned SERIAL_SETTLE_PAUSE_S = 1;          // after the line is set up

// Told of every failed connection attempt (with its errno) while connect_to_plc retries,
// so that a PLC that stays away still shows in its health.
struct connect_watch {
    void (*failed)(void* context, int error) = nullptr;
    void* context = nullptr;
};

// A connected IPv4 stream socket to ip_address:port with a receive time-out of `timeout`
// seconds (<= 0 counts as 1). Retries every 5 s until connected; -1 when no socket can
// be made or the address is not a dotted quad. The caller closes the socket.
int connect_to_plc(int port, const char* ip_address, int timeout,
                   const connect_watch* watch = nullptr);

// Opens and configures the serial port named by plc.serial_device ("rs232", "rs485",
// "usb") from the PLC's line settings; sets plc.shared.serial_response_wait. Returns the
// open, non-blocking descriptor, empty on failure (logged).
unique_fd open_serial_line(plc_config& plc);

// ---- The pieces of open_serial_line, exposed for the unit tests ----

// The line settings derived from a PLC's texts, before any device is touched.
struct serial_line_settings {
    bool ok = false;  // false: baud rate not in the table
    speed_t speed = B0;
    int response_wait_us = 1000;
};

// Looks the baud rate text up (exact match) and gives the speed and response wait.
serial_line_settings serial_line_settings_for(const opt_text& baud_rate);

// The terminal attributes for the PLC's line, built on top of `current` (the attributes
// read from the device): only the control characters other than VMIN/VTIME survive.
termios build_serial_termios(const termios& current, const serial_line_settings& line,
                             const plc_config& plc);

// Where open_serial_line looks for its devices, and how it applies the
// attributes. The daemon always uses the defaults; tests point these elsewhere.
struct serial_device_env {
    const char* rs232_path = RS232_DEVICE_PATH;
    const char* rs485_path = RS485_DEVICE_PATH;
    const char* usb_path_file = USB_PATH_FILE;
    const char* device_dir = DEVICE_DIR;
    int (*apply_attributes)(int fd, int actions, const termios* tio) = tcsetattr;
    unsigned settle_pause_s = SERIAL_SETTLE_PAUSE_S;
};

unique_fd open_serial_line_in(plc_config& plc, const serial_device_env& env);
