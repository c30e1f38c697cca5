/*
 * Holds the modem rows and the UCI options written for them, as constant data with small linear
 * lookups. A row names its settings through a net_set id, which find_net_settings turns into two
 * sections. The tables have static storage, so returned pointers and spans stay valid for the
 * whole process. Row order matters: find_modem takes the first match, and product_line_position is
 * an index into the same array.
 */
#include "portwatch/modem_table.h"

#include <array>

namespace pw {

namespace {

constexpr const char* kLocd = "/etc/init.d/locd restart";
// With the trailing "&" the shell does not wait for the script, so the caller's check on the exit
// status cannot see whether locd came up.
constexpr const char* kLocdBg = "/etc/init.d/locd restart &";

constexpr unsigned kTelit = kLogsTempConfig;
constexpr unsigned kQuectel = kLogsTempConfig | kQuectelTrace;

// clang-format off
// product, label, command port, name rule, interface name, data port, settings, GPS port,
// GPS restart, differences
constexpr std::array<modem_model, 12> kModels = {{
    {"1bc7/21", "Telit HE910-EUD", "0", if_rule::fixed, "3g-ppp", "6", net_set::g3, "", nullptr,
     kTelit | kDeviceOptionLast | kReloadsNetwork},
    {"1bc7/1201", "Telit LE910", "4", if_rule::ppp, "wwan0", "5", net_set::qmi, "3", kLocd,
     kTelit | kLocdFailMessage},
    {"1bc7/36", "Telit LE910 V2", "0", if_rule::ppp, "wwan0", "6", net_set::ncm, "10", kLocd,
     kTelit | kLocdFailMessage},
    {"12d1/1573", "Huawei LTE ME909u", "4", if_rule::wan, "eth2", "2", net_set::ndis, "5", kLocd,
     0},
    {"12d1/15c3", "Huawei TD-LTE ME909s", "4", if_rule::ppp, "eth2", "2", net_set::ndis, "",
     nullptr, 0},
    {"12d1/15c1", "Huawei LTE ME906s", "4", if_rule::ppp, "eth2", "2", net_set::ndis, "5", kLocd,
     kRetryNotify | kAustralian | kLogsGpsDevice},
    {"1199/68c0", "Sierra MC7354", "3", if_rule::ppp, "wwan0", "", net_set::qmi, "2", kLocd,
     kLogsTempConfig | kDataInCmdPort},
    {"5c6/9215", "Quectel LTE EC20", "2", if_rule::ppp, "wwan0", "3", net_set::qmi2, "1", kLocdBg,
     kQuectel},
    {"5c6/9003", "Quectel LTE UC20", "2", if_rule::ppp, "wwan0", "3", net_set::qmi2, "1", kLocd,
     kQuectel | kPortStartTrace},
    {"2c7c/125", "Quectel LTE EC25", "2", if_rule::ppp, "wwan0", "3", net_set::qmi2, "1", kLocdBg,
     kQuectel},
    {"12d1/1506", "Huawei MS2131i-8", "0", if_rule::fixed, "wwan-usb0", "3", net_set::usb, "",
     nullptr, kSecondModem | kRetryNotify},
    {"258d/2000", "ZMTel MT421e", "2", if_rule::ppp, "eth2", "", net_set::none, "", nullptr,
     kKeepsWatchdog},
}};

// The size of each option array must equal its number of entries. One too large still compiles and
// ends in null pointers, which write_section would pass on as an option.
constexpr std::array<uci_kv, 2> kWan2G3 = {{{"ifname", "3g-ppp"}, {"proto", "none"}}};
// Once this ifname is stored in network.ppp, modem_ifname returns "3g-ppp" for models with the ppp
// rule, until another value replaces it.
constexpr std::array<uci_kv, 10> kPppG3 = {{
    {"enabled", "1"}, {"backup", "1"}, {"metric", "10"}, {"ifname", "3g-ppp"}, {"proto", "3g"},
    {"service", "auto"}, {"device", "/dev/modem_data"}, {"dialnumber", "*99#"},
    {"pppd_options", "noipdefault"}, {"pdptype", "1"},
}};

// Shared by the qmi, ncm and qmi2 sets, so a change here reaches all three.
constexpr std::array<uci_kv, 2> kWan2Wwan = {{{"ifname", "wwan0"}, {"proto", "none"}}};
constexpr std::array<uci_kv, 11> kPppQmi = {{
    {"ifname", "wwan0"}, {"auth_mode", "none"}, {"enabled", "1"}, {"backup", "1"}, {"metric", "10"},
    {"proto", "qmi"}, {"service", "auto"}, {"device", "/dev/cdc-wdm0"}, {"dialnumber", "*99#"},
    {"pppd_options", "noipdefault"}, {"pdptype", "1"},
}};
// Differs from the qmi options in proto and device: this one goes through /dev/modem_data, not
// /dev/cdc-wdm0.
constexpr std::array<uci_kv, 11> kPppNcm = {{
    {"ifname", "wwan0"}, {"auth_mode", "none"}, {"enabled", "1"}, {"backup", "1"}, {"metric", "10"},
    {"proto", "ncm"}, {"service", "auto"}, {"device", "/dev/modem_data"}, {"dialnumber", "*99#"},
    {"pppd_options", "noipdefault"}, {"pdptype", "1"},
}};
// Same as the qmi options except for proto.
constexpr std::array<uci_kv, 11> kPppQmi2 = {{
    {"ifname", "wwan0"}, {"auth_mode", "none"}, {"enabled", "1"}, {"backup", "1"}, {"metric", "10"},
    {"proto", "qmi2"}, {"service", "auto"}, {"device", "/dev/cdc-wdm0"}, {"dialnumber", "*99#"},
    {"pppd_options", "noipdefault"}, {"pdptype", "1"},
}};

// Here wan2 gets its address by dhcp, while the g3 and wwan sets give it proto none.
constexpr std::array<uci_kv, 2> kWan2Ndis = {{{"ifname", "eth2"}, {"proto", "dhcp"}}};
constexpr std::array<uci_kv, 11> kPppNdis = {{
    {"ifname", "eth2"}, {"auth_mode", "none"}, {"enabled", "1"}, {"backup", "1"}, {"metric", "10"},
    {"proto", "ndis"}, {"service", "auto"}, {"device", "/dev/modem_data"}, {"dialnumber", "*99#"},
    {"pppd_options", "noipdefault"}, {"pdptype", "1"},
}};

// The stick's sections are written switched off: enabled is "0" here and in ppp_usb. Metric 30
// ranks wan4 behind the metric 10 of the ppp sections.
constexpr std::array<uci_kv, 5> kWan4Usb = {{
    {"ifname", "wwan-usb0"}, {"proto", "none"}, {"metric", "30"}, {"enabled", "0"},
    {"disabled", "1"},
}};
constexpr std::array<uci_kv, 9> kPppUsb = {{
    {"ifname", "wwan-usb0"}, {"auth_mode", "none"}, {"enabled", "0"}, {"proto", "ncm"},
    {"service", "lte"}, {"device", "/dev/modem-usb_data"}, {"dialnumber", "*99#"},
    {"pppd_options", "noipdefault"}, {"pdptype", "IP"},
}};

// net_set::none has no row on purpose: its lookup gives nullptr, and write_network_settings then
// returns without touching UCI.
constexpr std::array<net_settings, 6> kNetSettings = {{
    {net_set::g3,   {"wan2", kWan2G3},   {"ppp", kPppG3}},
    {net_set::qmi,  {"wan2", kWan2Wwan}, {"ppp", kPppQmi}},
    {net_set::ncm,  {"wan2", kWan2Wwan}, {"ppp", kPppNcm}},
    {net_set::ndis, {"wan2", kWan2Ndis}, {"ppp", kPppNdis}},
    {net_set::qmi2, {"wan2", kWan2Wwan}, {"ppp", kPppQmi2}},
    {net_set::usb,  {"wan4", kWan4Usb},  {"ppp_usb", kPppUsb}},
}};
// clang-format on

// The product line goes out after this model's comparison.
constexpr std::string_view kProductLineAfter = "12d1/15c3";

}  // namespace

std::span<const modem_model> modem_models()
{
    return kModels;
}

// The loop variable is a reference, so the result points into kModels itself; classify_modem
// subtracts the start of the array from it to get the row's index.
const modem_model* find_modem(std::string_view product)
{
    for (const modem_model& m : kModels) {
        if (m.product == product)
            return &m;
    }
    return nullptr;
}

// The row sought is at index 4. If it were gone, the result would be 12, the table size, and no
// index could lie beyond it.
size_t product_line_position()
{
    for (size_t i = 0; i < kModels.size(); ++i) {
        if (kModels[i].product == kProductLineAfter)
            return i;
    }
    return kModels.size();
}

const net_settings* find_net_settings(net_set id)
{
    for (const net_settings& s : kNetSettings) {
        if (s.id == id)
            return &s;
    }
    return nullptr;
}

}  // namespace pw
