// Topic texts of the cloud link.
#include <cstdio>

#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"
#include "gateway/cloud/cloud_names.h"

namespace {
using cloud_names::shadow_format;
using cloud_names::telemetry_format;
using cloud_names::write_format;

// Fills the topic formats through format_topic, with absent ids as empty text. Shadow and write
// topics take the device id from mqtt_settings, telemetry topics from the PLC's own record.
std::string_view text_of(const opt_text& t)
{
    return t ? std::string_view(*t) : std::string_view();
}
}  // namespace

std::string format_topic(const char* fmt, std::string_view a, std::string_view b)
{
    // As a C buffer held it: each text up to a NUL, the topic cut to the buffer.
    std::string topic =
        cloud_names::fill(fmt, a.substr(0, a.find('\0')), b.substr(0, b.find('\0')));
    if (topic.size() >= cloud_defaults::topic_size)
        topic.resize(cloud_defaults::topic_size - 1);
    return topic;
}

std::string shadow_topic(const char* suffix)
{
    return format_topic(shadow_format, text_of(mqtt_settings.orb_device_id), suffix);
}

std::string write_topic(const plc_config& plc)
{
    return format_topic(write_format, text_of(mqtt_settings.orb_device_id),
                        text_of(plc.serial_number));
}

std::string telemetry_topic(const plc_config& plc)
{
    std::string_view serial =
        plc.orb_asset_serial ? std::string_view(*plc.orb_asset_serial) : std::string_view();
    return format_topic(telemetry_format, text_of(plc.orb_device_id), serial);
}

std::string batch_topic()
{
    return format_topic(cloud_names::batch_format, text_of(mqtt_settings.orb_device_id));
}
