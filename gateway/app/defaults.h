// Fixed names, pauses and limits of the gateway core.
#pragma once

inline constexpr const char* UCI_CONFIG_DIR = "/etc/config";  // where the UCI packages live
inline constexpr unsigned STARTUP_PAUSE_S = 2;        // before loading, after the lock clean-up
inline constexpr unsigned EXTRA_DATA_REFRESH_S = 20;  // main loop: radio/position refresh
inline constexpr int NAME_COMPARE_LEN = 64;           // asset plc_name vs PLC name
inline constexpr int SECTION_TYPE_SIZE = 64;          // "tag_%s" / "alert_%s" buffers, NUL incl.
// Serial devices whose stale locks an earlier run may have left behind.
inline constexpr const char* SERIAL_DEVICE_NAMES[] = {"rs232", "rs485", "usb"};
inline constexpr int MODBUS_BLOCK_GAP_MAX = 124;    // block_gap: unread registers or bits bridged
inline constexpr int TCP_IDLE_CLOSE_MAX_S = 86400;  // tcp_idle_close: a day at most
