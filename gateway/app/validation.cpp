#include "gateway/app/validation.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "gateway/cloud/cloud_names.h"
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
    if (is(plc.communication_method, "tcp_ip"))
        return plc.ip_address && plc.port > 0 && plc.port < TCP_PORT_LIMIT
                   ? nullptr
                   : "tcp_ip needs ip_address and a port from 1 to 65534";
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
