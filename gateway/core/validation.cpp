#include "gateway/core/validation.h"

#include "gateway/core/log.h"

namespace {

bool is(const opt_text& t, const char* word)
{
    return t && *t == word;
}

constexpr int MODBUS_ADDRESS_MAX = 65535;
constexpr int TCP_PORT_LIMIT = 65535;  // refused itself, as is everything above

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

static bool transport_is_valid(const plc_config& plc)
{
    if (is(plc.communication_method, "tcp_ip"))
        return plc.ip_address && plc.port > 0 && plc.port < TCP_PORT_LIMIT;
    if (is(plc.communication_method, "serial")) {
        FLOG(4, "check serial\n");
        return serial_settings_complete(plc);
    }
    return false;
}

bool plc_config_is_valid(const plc_config& plc)
{
    // In this order, stopping at the first failure.
    return plc.name && plc.section_id && plc.asset_id && plc.plc_model &&
           plc.communication_method && plc.timeout > 0 && plc.serial_number && plc.tag_count > 0 &&
           plc.asset_name && plc.broker_path && plc.enabled == 1 && plc.asset_section_id &&
           plc.orb_asset_serial && plc.orb_device_id && plc.alert_interval_name &&
           plc.tag_interval_name && transport_is_valid(plc);
}
