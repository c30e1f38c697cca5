// The known USB cellular modems and the network settings written for them.
#pragma once

#include <span>
#include <string_view>

namespace pw {

// Where the interface name of a modem comes from.
enum class if_rule {
    fixed,  // always the table's name
    ppp,    // "3g-ppp" when network.ppp.ifname is "3g-ppp", else the table's name
    wan,    // the same with network.wan.ifname
};

enum class net_set { none, g3, qmi, ncm, ndis, qmi2, usb };

// Per-model differences in the procedures.
enum model_flag : unsigned {
    kKeepsWatchdog = 1u << 0,     // quorvel is not stopped; the port is logged instead
    kLogsTempConfig = 1u << 1,    // "temp_config deleted" when the marker is consumed
    kQuectelTrace = 1u << 2,      // interface trace line on every port
    kPortStartTrace = 1u << 3,    // "MODEM PORT START" / "MODEM DATA PORT START"
    kDataInCmdPort = 1u << 4,     // one port carries commands and data
    kRetryNotify = 1u << 5,       // notification under the retry policy
    kAustralian = 1u << 6,        // overview.show.australian on the command port
    kLogsGpsDevice = 1u << 7,     // "device = ..." before the GPS restart
    kDeviceOptionLast = 1u << 8,  // system.module.device written after iface
    kReloadsNetwork = 1u << 9,    // network reload after the settings
    kLocdFailMessage = 1u << 10,  // message before ending on a failed locd restart
    kSecondModem = 1u << 11,      // the additional USB stick with its own links and sections
};

struct modem_model {
    std::string_view product;   // "vid/pid" exactly as the kernel writes it
    std::string_view label;     // model name in UCI and messages
    std::string_view cmd_port;  // interface numbers as text; empty: no such port
    if_rule rule;
    std::string_view ifname;  // interface name of the rule
    std::string_view data_port;
    net_set settings;
    std::string_view gps_port;
    const char* gps_restart;  // fixed shell command, or nullptr
    unsigned flags;
};

struct uci_kv {
    const char* option;
    const char* value;
};

struct net_section {
    const char* name;  // created with the type "interface"
    std::span<const uci_kv> options;
};

struct net_settings {
    net_set id;
    net_section first;
    net_section second;
};

// All models, in the order products are compared.
std::span<const modem_model> modem_models();
// The first model whose product equals `product`, or nullptr.
const modem_model* find_modem(std::string_view product);
// Position of the model after whose comparison the product line is printed.
size_t product_line_position();
// The sections of a settings set, or nullptr for net_set::none.
const net_settings* find_net_settings(net_set id);

}  // namespace pw
