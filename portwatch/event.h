// One tty event and what a run derives from it.
#pragma once

#include <optional>
#include <string>

namespace pw {

struct hotplug_event {
    std::optional<std::string> action;
    std::optional<std::string> devname;
    std::optional<std::string> devpath;
    std::optional<std::string> major;
    std::optional<std::string> minor;
};

struct run_state {
    hotplug_event ev;
    std::string interface_dir;     // e.g. devices/platform/ehci/usb1/1-1/1-1:1.2
    std::string interface_number;  // decimal text, e.g. "2"
    std::string product;           // "vid/pid" as the kernel writes it, e.g. "1bc7/1201"
    std::string vid;               // upper-case, 4 digits at least, e.g. "1BC7"
    std::string pid;
    int first_login = 0;
    bool network_config_written = false;
    bool temp_config_consumed = false;
};

// Reads ACTION, DEVNAME, DEVPATH, MAJOR and MINOR.
hotplug_event read_environment();

// True for a plain kernel device name that is safe to put after "/dev/": letters, digits,
// '_', '-', '.', not starting with '.'.
bool is_plain_device_name(const std::string& name);

// True when the sysfs path has no "." or ".." component, so "/sys/<path>" stays in sysfs.
bool is_confined_sysfs_path(const std::string& path);

// The USB interface directory in a tty's DEVPATH: from the first character that is not '/'
// up to the last configuration and interface number pair (devices/.../1-1:1.2).
std::optional<std::string> interface_dir_of(const std::string& devpath);

// The interface number in DEVPATH: "3" for .../1-1:1.3/ttyUSB3/tty/ttyUSB3.
std::optional<std::string> interface_number_of(const std::string& devpath);

// The "vid/pid" of the PRODUCT line of an interface's uevent text ("5c6/9215").
std::optional<std::string> product_of(const std::string& uevent);

}  // namespace pw

namespace pw {

// The USB ids as UCI stores them: left-padded with '0' to 4 characters, upper case.
// Absent when `product` ("vid/pid") does not yield one.
std::optional<std::string> derive_vid(const std::string& product);
std::optional<std::string> derive_pid(const std::string& product);

}  // namespace pw
