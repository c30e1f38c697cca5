#include "portwatch/run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/log/log.h"
#include "portwatch/defaults.h"
#include "portwatch/modem.h"
#include "portwatch/modem_table.h"
#include "portwatch/quit.h"
#include "portwatch/serial.h"
#include "portwatch/text.h"
#include "portwatch/uci_ops.h"

namespace pw {

namespace {

constexpr const char* kBuiltinRs485 = "ttyAH0";

const char* or_null(const std::optional<std::string>& v)
{
    return v ? v->c_str() : "(null)";
}

void read_first_login(run_state& run)
{
    uci_context* ctx = uci_init();
    run.first_login = ucix_get_int(ctx, "velmora", "sys", "first_login", 0);
    uci_cleanup(ctx);
    LOG_AT(LOG_INFO, kDebugThreshold, "first login: %d", run.first_login);
}

void classify_modem(run_state& run)
{
    const modem_model* model = find_modem(run.product);
    // An unknown product gets index 12, the table size. The line position is 4, so rows 0 to 4
    // print the product line after their procedure, and later rows and unknown products print it
    // before. If the procedure quits, a line still due is not printed.
    size_t at = model ? static_cast<size_t>(model - modem_models().data()) : modem_models().size();
    bool line_first = at > product_line_position();
    if (line_first)
        std::printf("Product %s\n", run.product.c_str());
    if (model)
        modem_block(*model, run);
    if (!line_first)
        std::printf("Product %s\n", run.product.c_str());
}

// The ids of the event's USB interface; quits when the event is malformed.
void derive_ids(run_state& run, std::string& uevent)
{
    std::optional<std::string> product = product_of(uevent);
    if (!product)
        quit(1);
    run.product = *product;
    LOG_AT(LOG_INFO, kDebugThreshold, "Product VID/PID: %s", run.product.c_str());
    adapter_scan(run, uevent);
    uevent.clear();
    std::optional<std::string> vid = derive_vid(run.product);
    if (!vid) {
        ULOG_CRIT("Unable to make vid. Exiting...");
        quit(1);
    }
    std::optional<std::string> pid = derive_pid(run.product);
    if (!pid) {
        ULOG_CRIT("Unable to make pid. Exiting...");
        quit(1);
    }
    run.vid = *vid;
    run.pid = *pid;
}

void usb_tty(run_state& run)
{
    if (!is_plain_device_name(*run.ev.devname)) {
        // The name becomes part of link targets and files; take only plain kernel names.
        ULOG_ERR("Ignoring tty event with an unexpected device name");
        return;
    }
    std::optional<std::string> dir = interface_dir_of(*run.ev.devpath);
    if (!dir)
        return;
    run.interface_dir = *dir;
    if (!is_confined_sysfs_path(run.interface_dir)) {
        ULOG_ERR("Ignoring tty event with an unexpected device path");
        return;
    }
    std::string path = std::string(kSysDir) + run.interface_dir + kUeventName;
    long long size = file_size(path.c_str());
    if (size < 0)
        return;
    read_first_login(run);
    std::optional<std::string> number = interface_number_of(*run.ev.devpath);
    if (!number)
        quit(1);
    run.interface_number = *number;
    std::optional<std::string> uevent = read_file(path.c_str(), size);
    if (!uevent) {
        ULOG_CRIT("error: %s. file path:%s", std::strerror(errno), path.c_str());
        return;
    }
    derive_ids(run, *uevent);
    rs232_rule(run);
    classify_modem(run);
}

}  // namespace

int run_event()
{
    run_state run;
    run.ev = read_environment();
    const hotplug_event& ev = run.ev;
    std::printf("%s %s %s\n", or_null(ev.action), or_null(ev.devname), or_null(ev.devpath));
    // The log is opened before the switch is read so that a missing switch is reported
    // under the program's own identity and facility.
    log_open(LOG_CHANNEL_SYSLOG, kLogIdent, LOG_PID | LOG_CONS | LOG_NDELAY, LOG_LOCAL1);
    uci_context* ctx = uci_init();
    chek_debug(ctx);
    uci_cleanup(ctx);

    if (ev.action && *ev.action == "add" && ev.devname && ev.devpath) {
        if (*ev.devname == kBuiltinRs485) {
            rs485_rule(ev);
        } else if (ev.devname->starts_with("tty")) {
            usb_tty(run);
            if (run.network_config_written)
                copy_sim_profiles();
        }
    }
    log_close();
    std::fflush(stdout);
    return 0;
}

}  // namespace pw
