// Fixed paths, commands and limits of portwatch.
#pragma once

#include "platform/paths/paths.h"

namespace pw {

inline constexpr const char* kLogIdent = "portwatch";                            // syslog identity
inline constexpr const char* kDebugOption = "system.system.enable_hotplug_log";  // debug switch
// The debug switch raises the log's verbosity above this threshold: the debug messages
// carry it, every other message threshold 0.
inline constexpr int kDebugThreshold = 1;
inline constexpr int kDebugValueMax = 9;  // longer switch values are treated as "0"

inline constexpr const char* kDevDir = paths::device_dir;  // link targets live here (no slash)
inline constexpr const char* kSysDir = "/sys/";            // sysfs, DEVPATH is relative to it
inline constexpr const char* kUeventName = "/uevent";      // file of a device directory

inline constexpr const char* kRs485Link = paths::rs485_link;          // built-in RS485 port
inline constexpr const char* kRs232Link = paths::rs232_link;          // built-in RS232 port
inline constexpr const char* kGpioExport = "/sys/class/gpio/export";  // RS485 direction pin
inline constexpr const char* kGpioDirection = "/sys/class/gpio0/direction";
inline constexpr const char* kAdapterPathFile = paths::usb_name_file;  // last adapter
// The gateway takes names up to this long: a longer name is not recorded.
inline constexpr int kAdapterNameMax = paths::usb_name_max;
inline constexpr unsigned kAdapterPathMode = 0644;  // root writes it, everyone may read it

inline constexpr const char* kModemCmdLink = "/dev/modem_cmd";
inline constexpr const char* kModemDataLink = "/dev/modem_data";
inline constexpr const char* kGpsLink = "/dev/gps";
inline constexpr const char* kUsbModemCmdLink = "/dev/modem-usb_cmd";  // second modem
inline constexpr const char* kUsbModemDataLink = "/dev/modem-usb_data";

inline constexpr const char* kTempConfig = "/tmp/temp_config";  // "keep my network settings"
inline constexpr const char* kHotplugConf = "/lib/hotplug/hotplug.conf";  // merged into network

// Fixed command texts, run through the shell.
inline constexpr const char* kSerbridgeRestart = "/etc/init.d/serbridge restart";
inline constexpr const char* kCelldRestart = "/etc/init.d/celld restart";
inline constexpr const char* kCelldUsbRestart = "/etc/init.d/celld-usb restart";
inline constexpr const char* kNetworkReload = "/etc/init.d/network reload";

// Run without a shell.
inline constexpr const char* kUbusPath = "/bin/ubus";  // ubus command-line client
inline constexpr const char* kUbusTimeoutSec = "30";   // client's own call time-out
inline constexpr const char* kKillallPath = "/usr/bin/killall";
inline constexpr const char* kWatchdogName = "quorvel";        // modem watchdog process
inline constexpr const char* kWatchdogLock = "/tmp/watchdog";  // quorvel locks it while working
inline constexpr int kWatchdogWaitMs = 10000;  // longest wait for quorvel to finish its work
inline constexpr int kWatchdogPollMs = 20;     // between two tries of its lock

inline constexpr int kRetryRepeats = 31;   // notifications after the first one
inline constexpr int kRetryPauseMs = 500;  // pause after each repeated notification

}  // namespace pw
