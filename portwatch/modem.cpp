#include "portwatch/modem.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "platform/log/log.h"
#include "portwatch/defaults.h"
#include "portwatch/notify.h"
#include "portwatch/quit.h"
#include "portwatch/serial.h"
#include "portwatch/shell.h"
#include "portwatch/uci_ops.h"
#include "portwatch/watchdog.h"

namespace pw {

namespace {

constexpr const char* kThreeGPpp = "3g-ppp";
constexpr const char* kCelldFail = "Unable to restart celld daemon. Exiting...";
constexpr const char* kLocdFail = "Unable to restart locd daemon. Exiting...";

// Copied from network.ppp into simcard.sim1 and simcard.sim2, in this order.
constexpr std::array<const char*, 9> kSimOptions = {
    "ifname",   "proto",    "apn",     "dialnumber", "auth_mode",
    "username", "password", "service", "pdptype",
};

bool has(const modem_model& m, unsigned flag)
{
    return (m.flags & flag) != 0;
}

// An empty table entry means the model has no such port; without the first test an empty interface
// number would match it. Numbers are compared as text, so "03" is not "3".
bool is_port(const run_state& run, std::string_view port)
{
    return !port.empty() && run.interface_number == port;
}

std::string label_of(const modem_model& m)
{
    return std::string(m.label);
}

// The call with a null option creates the section, so it has to come before the options that go
// into it.
void write_section(uci_context* ctx, const char* package, const net_section& s)
{
    ucix_add_option(ctx, package, s.name, nullptr, "interface");
    for (const uci_kv& kv : s.options)
        ucix_add_option(ctx, package, s.name, kv.option, kv.value);
}

// Settings set, commit, merge of the platform's own additions, commit.
void write_network_settings(run_state& run, net_set id)
{
    const net_settings* set = find_net_settings(id);
    if (!set)
        return;
    uci_context* ctx = uci_init();
    write_section(ctx, "network", set->first);
    write_section(ctx, "network", set->second);
    ucix_commit(ctx, "network");
    int rc = ucix_import_file(ctx, "network", kHotplugConf);
    if (rc == 1) {
        ULOG_CRIT("Failed to open config file");
    } else if (rc == 2) {
        ULOG_CRIT("Failed to import config from file");
    } else {
        ucix_commit(ctx, "network");
    }
    uci_cleanup(ctx);
    run.network_config_written = true;
}

// Removes the marker that asks to keep the network settings; true when it was there.
bool consume_temp_config(run_state& run)
{
    if (unlink(kTempConfig) != 0)
        return false;
    run.temp_config_consumed = true;
    return true;
}

void restart_or_quit(const char* command, const char* failure_message)
{
    if (run_shell(command) == 0)
        return;
    if (failure_message)
        ULOG_CRIT("%s", failure_message);
    quit(1);
}

void write_module_section(const modem_model& m, const run_state& run, const std::string& ifname)
{
    std::string label = label_of(m);
    uci_context* ctx = uci_init();
    ucix_add_option(ctx, "system", "module", nullptr, "removable_device");
    ucix_add_option(ctx, "system", "module", "name", label.c_str());
    ucix_add_option(ctx, "system", "module", "vid", run.vid.c_str());
    ucix_add_option(ctx, "system", "module", "pid", run.pid.c_str());
    // This test and the one after iface are complements: device is written exactly once, and the
    // flag just moves it behind iface.
    if (!has(m, kDeviceOptionLast))
        ucix_add_option(ctx, "system", "module", "device", "modem_cmd");
    ucix_add_option(ctx, "system", "module", "type", "3g_ppp");
    ucix_add_option(ctx, "system", "module", "iface", ifname.c_str());
    if (has(m, kDeviceOptionLast))
        ucix_add_option(ctx, "system", "module", "device", "modem_cmd");
    ucix_add_option(ctx, "system", "usb_led", nullptr, "led");
    ucix_add_option(ctx, "system", "usb_led", "dev", ifname.c_str());
    ucix_commit(ctx, "system");
    if (has(m, kAustralian)) {
        ucix_add_option(ctx, "overview", "show", "australian", "1");
        ucix_commit(ctx, "overview");
    }
    uci_cleanup(ctx);
}

// Steps 1 and 2 of a data port: the marker, then the settings on a first-login router.
void data_port_settings(const modem_model& m, run_state& run)
{
    if (consume_temp_config(run) && has(m, kLogsTempConfig)) {
        ULOG_INFO("temp_config deleted");
    }
    if (run.first_login != 1 || run.temp_config_consumed)
        return;
    write_network_settings(run, m.settings);
    if (has(m, kReloadsNetwork))
        run_shell(kNetworkReload);
}

// The link is the gate: when it cannot be made, for instance because it already exists, UCI and
// celld stay untouched.
void command_port(const modem_model& m, run_state& run)
{
    std::string label = label_of(m);
    if (make_device_link(*run.ev.devname, kModemCmdLink, label.c_str(), "modem") != 0)
        return;
    write_module_section(m, run, modem_ifname(m));
    restart_or_quit(kCelldRestart, kCelldFail);
    // The Sierra MC7354 row has an empty data port, so data_port does not run for it; its settings
    // and notification are handled here, after celld has restarted.
    if (has(m, kDataInCmdPort)) {
        data_port_settings(m, run);
        proto_set_aviable("ppp");
    }
}

void data_port(const modem_model& m, run_state& run)
{
    std::string label = label_of(m);
    data_port_settings(m, run);
    if (make_device_link(*run.ev.devname, kModemDataLink, label.c_str(), "data") != 0)
        return;
    if (has(m, kRetryNotify)) {
        if (int rc = notify_with_retry("ppp"); rc != 0) {
            ULOG_CRIT("Unable setup ppp interface, ubus error: %d", rc);
            quit(1);
        }
    } else {
        proto_set_aviable("ppp");
    }
}

void gps_port(const modem_model& m, const run_state& run)
{
    std::string label = label_of(m);
    if (make_device_link(*run.ev.devname, kGpsLink, label.c_str(), "gps") != 0)
        return;
    if (has(m, kLogsGpsDevice))
        ULOG_INFO("device = %s\n", run.ev.devname->c_str());
    const char* failure = has(m, kLocdFailMessage) ? kLocdFail : nullptr;
    restart_or_quit(m.gps_restart, failure);
}

// Uses its own link and the module_usb section, so the record in system.module is not overwritten.
// The iface is the table's name, without the lookup of modem_ifname.
void second_modem_command_port(const modem_model& m, const run_state& run)
{
    std::string label = label_of(m);
    if (make_device_link(*run.ev.devname, kUsbModemCmdLink, label.c_str(), "modem") != 0)
        return;
    uci_context* ctx = uci_init();
    ucix_add_option(ctx, "system", "module_usb", nullptr, "removable_device");
    ucix_add_option(ctx, "system", "module_usb", "name", label.c_str());
    ucix_add_option(ctx, "system", "module_usb", "vid", run.vid.c_str());
    ucix_add_option(ctx, "system", "module_usb", "pid", run.pid.c_str());
    ucix_add_option(ctx, "system", "module_usb", "device", "modem-usb_cmd");
    ucix_add_option(ctx, "system", "module_usb", "type", "3g_ppp");
    ucix_add_option(ctx, "system", "module_usb", "iface", std::string(m.ifname).c_str());
    ucix_commit(ctx, "system");
    uci_cleanup(ctx);
    restart_or_quit(kCelldUsbRestart, kCelldFail);
}

// The stick's first data port event writes its settings even after the first login.
void second_modem_data_port(const modem_model& m, run_state& run)
{
    consume_temp_config(run);
    uci_context* ctx = uci_init();
    bool first_seen = !ucix_get_option(ctx, "system", "module_usb", "notFirst").has_value();
    if (first_seen) {
        ucix_add_option(ctx, "system", "module_usb", "notFirst", "1");
        ucix_commit(ctx, "system");
    }
    uci_cleanup(ctx);
    bool write = first_seen ? !run.temp_config_consumed
                            : (run.first_login == 1 && !run.temp_config_consumed);
    if (write)
        write_network_settings(run, m.settings);
    std::string label = label_of(m);
    if (make_device_link(*run.ev.devname, kUsbModemDataLink, label.c_str(), "data") != 0)
        return;
    if (int rc = notify_with_retry("ppp_usb"); rc != 0) {
        ULOG_CRIT("Unable setup ppp_usb interface, ubus error: %d", rc);
        quit(1);
    }
}

double elapsed_s(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// A configured value counts only if it is exactly "3g-ppp". For the Telit LE910,
// network.ppp.ifname "3g-ppp" gives "3g-ppp", while "eth1" or no value gives the table's "wwan0".
// The fixed rule skips UCI.
std::string modem_ifname(const modem_model& m)
{
    const char* option_section = m.rule == if_rule::ppp   ? "ppp"
                                 : m.rule == if_rule::wan ? "wan"
                                                          : nullptr;
    if (option_section) {
        uci_context* ctx = uci_init();
        std::optional<std::string> v = ucix_get_option(ctx, "network", option_section, "ifname");
        uci_cleanup(ctx);
        if (v && *v == kThreeGPpp)
            return kThreeGPpp;
    }
    return std::string(m.ifname);
}

int notify_with_retry(const char* interface_name)
{
    int rc = proto_set_aviable(interface_name);
    LOG_AT(LOG_CRIT, kDebugThreshold, " resp = %d ", rc);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; rc != 0 && i < kRetryRepeats; ++i) {
        rc = proto_set_aviable(interface_name);
        if (rc == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
    }
    LOG_AT(LOG_CRIT, kDebugThreshold, "wait for proto_set_aviable to execute: %lf s.",
           elapsed_s(start));
    return rc;
}

void copy_sim_profiles()
{
    uci_context* ctx = uci_init();
    for (const char* option : kSimOptions) {
        std::optional<std::string> v = ucix_get_option(ctx, "network", "ppp", option);
        // An option missing from network.ppp is skipped, so both profiles keep what they had for
        // it.
        if (!v)
            continue;
        ucix_add_option(ctx, "simcard", "sim1", option, v->c_str());
        ucix_add_option(ctx, "simcard", "sim2", option, v->c_str());
    }
    ucix_commit(ctx, "simcard");
    uci_cleanup(ctx);
}

void modem_block(const modem_model& m, run_state& run)
{
    if (has(m, kKeepsWatchdog)) {
        ULOG_ERR("MANO port: %s", run.interface_number.c_str());
    } else {
        kill_quorvel();
    }
    if (has(m, kSecondModem)) {
        if (is_port(run, m.cmd_port))
            second_modem_command_port(m, run);
        if (is_port(run, m.data_port))
            second_modem_data_port(m, run);
        return;
    }
    if (is_port(run, m.cmd_port)) {
        if (has(m, kPortStartTrace))
            ULOG_CRIT("MODEM PORT START");
        command_port(m, run);
    }
    if (is_port(run, m.data_port)) {
        if (has(m, kPortStartTrace))
            ULOG_CRIT("MODEM DATA PORT START");
        data_port(m, run);
    }
    if (has(m, kQuectelTrace)) {
        ULOG_CRIT("===============%s==========%s", run.interface_number.c_str(), "1");
    }
    if (is_port(run, m.gps_port) && m.gps_restart)
        gps_port(m, run);
}

}  // namespace pw
