#include "portwatch/serial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/log/log.h"
#include "portwatch/defaults.h"
#include "portwatch/shell.h"

namespace pw {

namespace {

// Kernel drivers of USB serial adapters, in the order they are looked for.
constexpr std::array<std::string_view, 11> kAdapterDrivers = {
    "ftdi_sio", "ark3116", "belkin_sa", "ch341",    "cp210x",  "cypress_m8",
    "ezusb",    "keyspan", "pl2303",    "qcserial", "cdc_acm",
};

constexpr std::array<std::string_view, 2> kRs232Products = {"403/6001", "4b4/3"};
constexpr std::array<std::string_view, 2> kRs232Majors = {"188", "166"};  // usb-serial, ACM

bool path_present(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

bool equals(const std::optional<std::string>& v, std::string_view want)
{
    return v && *v == want;
}

void write_text(const char* path, std::string_view text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

// 0, or the system error. /tmp is shared and the root gateway opens the tty this file
// names: it is written as a new file of ours and renamed over the path, so whatever another
// user left there (a file of its own, a link, a FIFO) is replaced, never written through.
int write_path_file(const std::string& name)
{
    std::string tmp = std::string(kAdapterPathFile) + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = 0;
    if (fchmod(fd, kAdapterPathMode) != 0)
        err = errno;
    if (err == 0) {
        ssize_t n = write(fd, name.data(), name.size());
        if (n != static_cast<ssize_t>(name.size()))
            err = n < 0 ? errno : EIO;
    }
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp.c_str(), kAdapterPathFile) != 0)
        err = errno;
    if (err != 0)
        unlink(tmp.c_str());
    return err;
}

void record_adapter(const std::string& devname)
{
    if (devname.size() > static_cast<size_t>(kAdapterNameMax)) {
        // Cut short it would name another tty, often a modem port (ttyUSB10 -> ttyUSB1).
        ULOG_ERR("Not recording USB serial adapter %s: its name is longer than %d characters",
                 devname.c_str(), kAdapterNameMax);
        return;
    }
    int err = write_path_file(devname);
    if (err != 0)
        ULOG_ERR("Failed to record the USB serial adapter in %s: %s", kAdapterPathFile,
                 std::strerror(err));
    run_shell(kSerbridgeRestart);
}

}  // namespace

int make_device_link(const std::string& devname, const char* link_path, const char* label,
                     const char* kind)
{
    if (!label)
        label = "";
    if (path_present(link_path)) {
        ULOG_CRIT("%s %s device found, but %s already exists.", label, kind, link_path);
        return 1;
    }
    std::string target = std::string(kDevDir) + "/" + devname;
    struct stat st;
    if (stat(target.c_str(), &st) != 0) {
        ULOG_CRIT("Error: %s %s device name found, but /dev/%s already exists.", label, kind,
                  devname.c_str());
        return 1;
    }
    ULOG_INFO("%s %s device found:  /dev/%s -> %s.", label, kind, devname.c_str(), link_path);
    int rc = symlink(target.c_str(), link_path);
    if (rc != 0) {
        ULOG_CRIT("Error: failed to create symlink: %s for device: %s.", link_path, target.c_str());
        return rc;
    }
    return 0;
}

void rs485_rule(const hotplug_event& ev)
{
    if (!equals(ev.major, "253") || !equals(ev.minor, "0"))
        return;
    if (make_device_link(*ev.devname, kRs485Link, "RS485", "serial") != 0)
        return;
    write_text(kGpioExport, "0");
    write_text(kGpioDirection, "out");
}

bool is_rs232_product(const std::string& product)
{
    for (std::string_view p : kRs232Products) {
        if (product == p)
            return true;
    }
    return false;
}

void adapter_scan(const run_state& run, const std::string& uevent)
{
    if (is_rs232_product(run.product)) {
        // Without /dev/rs232 this is the built-in converter; the RS232 rule takes it.
        if (!path_present(kRs232Link))
            return;
        LOG_AT(LOG_INFO, kDebugThreshold, "Symlink rs232 found: %s", run.product.c_str());
    }
    for (std::string_view driver : kAdapterDrivers) {
        if (uevent.find(driver) != std::string::npos)
            record_adapter(*run.ev.devname);
    }
}

void rs232_rule(const run_state& run)
{
    if (!is_rs232_product(run.product) || !equals(run.ev.minor, "0"))
        return;
    bool major_ok = false;
    for (std::string_view m : kRs232Majors)
        major_ok = major_ok || equals(run.ev.major, m);
    if (!major_ok)
        return;
    make_device_link(*run.ev.devname, kRs232Link, "RS232", "serial");
}

}  // namespace pw
