#include "gateway/core/validation.h"

#include "gateway/core/log.h"

namespace {

// An option that is not set matches no word. The comparison is exact, so "TCP_IP" is not "tcp_ip".
bool is(const opt_text& t, const char* word)
{
    return t && *t == word;
}

constexpr int MODBUS_ADDRESS_MAX = 65535;
constexpr int TCP_PORT_LIMIT = 65535;  // refused itself, as is everything above

}  // namespace

// Sets access before the first check, so even a refused tag has it changed, and any value it held
// is overwritten.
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

// Unlike a Modbus tag, access must already be present, as nothing derives it here. A data_type or
// address still at its initial -1 is refused.
bool ferrox_tag_is_valid(const tag_config& tag)
{
    return tag.tag_id && tag.name && tag.access && tag.data_type > 0 && tag.address >= 0;
}

// A new alert record starts with data_type 1 and address -1, so leaving out the type passes while
// leaving out the address does not.
bool alert_is_valid(const alert_config& alert)
{
    return alert.index && alert.name && alert.severity && alert.data_type > 0 && alert.address >= 0;
}

// A poll_retry of 0 is a valid setting; only the negative value of an unset one is refused.
bool serial_settings_complete(const plc_config& plc)
{
    return plc.serial_device && plc.baud_rate && plc.databits && plc.parity && plc.stopbits &&
           plc.poll_retry >= 0;
}

// Null means nothing is missing. Both port bounds are exclusive: 65534 passes, 0 and 65535 do not.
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
    // Every condition is evaluated while the table is built, even after an earlier one has failed,
    // so none may dereference an option that could be unset. The texts are literals and outlive
    // the table.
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
    // Asked last, so a transport gap is reported only once everything above is in place.
    return transport_gap(plc);
}

bool plc_config_is_valid(const plc_config& plc)
{
    return plc_config_gap(plc) == nullptr;
}
