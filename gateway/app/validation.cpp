#include "gateway/app/validation.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/cloud/cloud_names.h"
#include "gateway/modbus/defaults.h"
#include "gateway/modbus/formats.h"
#include "platform/log/log.h"

namespace {

bool is(const opt_text& t, const char* word)
{
    return t && *t == word;
}

constexpr int MODBUS_ADDRESS_MAX = 65535;
constexpr int TCP_PORT_LIMIT = 65535;  // refused itself, as is everything above

// MQTT wildcards and the level separator would change which topics we use; control
// characters (NUL among them) have no place in a topic or a log line.
bool unfit_for_topic(unsigned char c)
{
    return c == '+' || c == '#' || c == '/' || c < 0x20 || c == 0x7f;
}

// Empty or holding a character a topic cannot carry: logged, and false.
bool identity_part_is_valid(const char* option, std::string_view value, const std::string& plc_name)
{
    if (value.empty()) {
        FLOG(0, "FERROX: %s is empty, not starting the thread for [%s]\n", option,
             plc_name.c_str());
        return false;
    }
    if (std::any_of(value.begin(), value.end(), [](char c) { return unfit_for_topic(c); })) {
        FLOG(0,
             "FERROX: %s holds a character a topic cannot carry (+, #, / or a control "
             "character), not starting the thread for [%s]\n",
             option, plc_name.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool plc_timeout_in_range(int timeout_s)
{
    return timeout_s >= PLC_TIMEOUT_MIN_S && timeout_s <= PLC_TIMEOUT_MAX_S;
}

bool plc_ip_address_is_valid(const opt_text& ip_address)
{
    in_addr addr{};
    return ip_address && inet_pton(AF_INET, ip_address->c_str(), &addr) == 1;
}

bool modbus_tag_is_valid(tag_config& tag)
{
    // A missing write_function (-1) counts as writable.
    tag.access = tag.write_function != 0 ? "RW" : "RO";
    if (!tag.tag_id) {
        FLOG(4, "Tag ID is missing\n");
        return false;
    }
    if (!tag.data_format) {
        FLOG(4, "Tag data_format is missing\n");
        return false;
    }
    if (!tag.name) {
        FLOG(4, "Tag name missing\n");
        return false;
    }
    if (tag.address < 0 || tag.address > MODBUS_ADDRESS_MAX) {
        FLOG(4, "Tag address is out of range (1-65535)\n");
        return false;
    }
    FLOG(4, "Modbus TAG is valid\n");
    return true;
}

namespace {

// A whole decimal number from lo to hi, the whole text.
std::optional<int> whole_in(const opt_text& t, int lo, int hi)
{
    int v = 0;
    const char* end = t->data() + t->size();
    const auto r = std::from_chars(t->data(), end, v);
    if (r.ec != std::errc() || r.ptr != end || v < lo || v > hi)
        return std::nullopt;
    return v;
}

// A finite decimal number, the whole text ("1.5", "-2", "1e-3"; no blanks, no hex).
std::optional<double> decimal_number(const opt_text& t)
{
    if (t->empty() || t->find_first_not_of("0123456789+-.eE") != std::string::npos)
        return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(t->c_str(), &end);
    if (end != t->c_str() + t->size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

const char* modbus_layout_gap(tag_config& tag, const modbus_format* f)
{
    const bool text = f && f->kind == modbus_value_kind::text;
    if (tag.length) {
        std::optional<int> n = whole_in(tag.length, 1, MODBUS_TEXT_REGISTERS_MAX);
        if (!n)
            return "length must be a whole number from 1 to 64";
        if (!text)
            return "length is only for the string data_types";
        tag.value.length = *n;
    } else if (text) {
        return "a string data_type needs length (1 to 64 registers)";
    }
    if (tag.bit) {
        std::optional<int> b = whole_in(tag.bit, 0, 15);
        if (!b)
            return "bit must be a whole number from 0 to 15";
        if (!f || !modbus_is_16bit(*f))
            return "bit needs a 16-bit data_type";
        if (tag.read_function == 1 || tag.read_function == 2)
            return "bit needs a register read (read_function 3 or 4)";
        if (tag.write_function != 0 && tag.write_function != -1 && tag.write_function != 6)
            return "bit is written with write_function 6 (or 0: read-only)";
        tag.value.bit = *b;
    }
    return nullptr;
}

// Scaling fits numbers only: not texts, bits, coils or a type without a decoding.
bool is_numeric(const tag_config& tag, bool modbus, const modbus_format* f)
{
    if (!modbus)
        return tag.data_type == 3 || tag.data_type == 5 || tag.data_type == 7 ||
               tag.data_type == 16;
    return f && f->kind != modbus_value_kind::text && tag.value.bit < 0 && tag.read_function != 1 &&
           tag.read_function != 2;
}

}  // namespace

const char* tag_value_options_gap(tag_config& tag, bool modbus)
{
    tag.value = tag_value_options{};
    const modbus_format* f = modbus ? find_modbus_format(tag.data_format) : nullptr;
    if (!modbus && (tag.length || tag.bit))
        return "length and bit are only for Modbus tags";
    if (modbus)
        if (const char* gap = modbus_layout_gap(tag, f))
            return gap;
    if (tag.scale) {
        std::optional<double> s = decimal_number(tag.scale);
        if (!s || *s == 0)
            return "scale must be a number other than 0";
        tag.value.scale = *s;
    }
    if (tag.offset) {
        std::optional<double> o = decimal_number(tag.offset);
        if (!o)
            return "offset must be a number";
        tag.value.offset = *o;
    }
    if (tag.decimals) {
        std::optional<int> d = whole_in(tag.decimals, 0, 10);
        if (!d)
            return "decimals must be a whole number from 0 to 10";
        tag.value.decimals = *d;
    }
    if (tag.deadband) {
        std::optional<double> d = decimal_number(tag.deadband);
        if (!d || *d < 0)
            return "deadband must be a number of 0 or more";
        tag.value.deadband = *d;
    }
    tag.value.scaled = tag.scale || tag.offset || tag.decimals;
    if (tag.value.scaled && !is_numeric(tag, modbus, f))
        return "scale, offset and decimals are only for numeric values";
    return nullptr;
}

bool tag_value_options_are_valid(tag_config& tag, bool modbus)
{
    const char* gap = tag_value_options_gap(tag, modbus);
    if (!gap)
        return true;
    FLOG(0, "FERROX: tag [%s] not used: %s\n", tag.tag_id ? tag.tag_id->c_str() : "", gap);
    return false;
}

bool ferrox_tag_is_valid(const tag_config& tag)
{
    return tag.tag_id && tag.name && tag.access && tag.data_type > 0 && tag.address >= 0;
}

bool alert_is_valid(const alert_config& alert)
{
    return alert.index && alert.name && alert.severity && alert.data_type > 0 && alert.address >= 0;
}

bool serial_settings_complete(const plc_config& plc)
{
    return plc.serial_device && plc.baud_rate && plc.databits && plc.parity && plc.stopbits &&
           plc.poll_retry >= 0;
}

static const char* transport_gap(const plc_config& plc)
{
    if (is(plc.communication_method, "tcp_ip")) {
        if (!(plc.ip_address && plc.port > 0 && plc.port < TCP_PORT_LIMIT))
            return "tcp_ip needs ip_address and a port from 1 to 65534";
        return plc_ip_address_is_valid(plc.ip_address)
                   ? nullptr
                   : "ip_address is not an IPv4 address (four numbers 0-255 with dots)";
    }
    if (is(plc.communication_method, "serial")) {
        FLOG(4, "check serial\n");
        return serial_settings_complete(plc) ? nullptr
                                             : "serial needs serial_device, baud_rate, databits, "
                                               "parity, stopbits and poll_retry";
    }
    return "communication_method is neither 'tcp_ip' nor 'serial'";
}

const char* plc_config_gap(const plc_config& plc)
{
    // In this order, stopping at the first failure.
    struct check {
        bool ok;
        const char* gap;
    };
    const check checks[] = {
        {bool(plc.name), "no name"},
        {bool(plc.section_id), "no section_id"},
        {bool(plc.asset_id), "no asset in orb_assets with its plc_name (or the asset has no id)"},
        {bool(plc.plc_model), "no plc_model"},
        {bool(plc.communication_method), "no communication_method"},
        {plc.timeout > 0, "timeout missing or not above 0"},
        {plc.timeout <= PLC_TIMEOUT_MAX_S, "timeout above 60 (allowed: 1 to 60 s)"},
        {bool(plc.serial_number), "no serial_number"},
        {plc.tag_count > 0, "no valid tag in orb_assets"},
        {bool(plc.asset_name), "its asset has no asset_name"},
        {bool(plc.broker_path), "no mqtt_host in orb_assets"},
        {plc.enabled == 1, "enabled is not '1'"},
        {bool(plc.asset_section_id), "its asset has no section_id"},
        {plc.orb_asset_serial != nullptr, "no serial_number"},
        {bool(plc.orb_device_id), "no orb_device_id in orb_assets"},
        {bool(plc.alert_interval_name) && bool(plc.tag_interval_name), "no serial_number"},
    };
    for (const check& c : checks)
        if (!c.ok)
            return c.gap;
    return transport_gap(plc);
}

bool plc_config_is_valid(const plc_config& plc)
{
    return plc_config_gap(plc) == nullptr;
}

bool cloud_identity_is_valid(const plc_config& plc)
{
    const std::string name = plc.name ? *plc.name : std::string();
    const std::string serial = plc.serial_number ? *plc.serial_number : std::string();
    const std::string device = plc.orb_device_id ? *plc.orb_device_id : std::string();
    if (!identity_part_is_valid("serial_number", serial, name) ||
        !identity_part_is_valid("orb_device_id", device, name))
        return false;
    // Every name the cloud link builds from the two, at its full length.
    std::size_t longest =
        std::max({cloud_names::tag_key(serial).size(), cloud_names::alert_key(serial).size(),
                  cloud_names::fill(cloud_names::write_format, device, serial).size(),
                  cloud_names::fill(cloud_names::telemetry_format, device, serial).size()});
    for (const char* suffix : cloud_names::shadow_suffixes)
        longest =
            std::max(longest, cloud_names::fill(cloud_names::shadow_format, device, suffix).size());
    if (longest > cloud_names::name_max) {
        FLOG(0,
             "FERROX: serial_number and orb_device_id make a topic or key of %d characters "
             "(at most 127), not starting the thread for [%s]\n",
             int(longest), name.c_str());
        return false;
    }
    return true;
}
