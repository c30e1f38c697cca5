// The names the cloud knows the router and its PLCs by: the shadow's period keys and the
// topic formats. Each "%s" is the device id (orb_device_id) or a PLC's serial_number, as
// noted. The loader checks each PLC's pair against these before the PLC may start.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cloud_names {

inline constexpr const char* tag_key_format = "asset.%s.tag.publish.interval.sec";      // serial
inline constexpr const char* alert_key_format = "asset.%s.alert.publish.interval.sec";  // serial
// A PLC's health in the reported state: "online", "since", "error".
inline constexpr const char* status_key_format = "asset.%s.status.%s";        // serial, field
inline constexpr const char* shadow_format = "$aws/things/%s/shadow/%s";      // device id, suffix
inline constexpr const char* write_format = "v1/device/%s/toasset/%s/tag";    // device id, serial
inline constexpr const char* telemetry_format = "v1/device/%s/asset/%s/tag";  // the same
inline constexpr const char* result_format = "v1/device/%s/asset/%s/tag/result";  // the same
inline constexpr const char* batch_format = "v1/device/%s/batch";  // device id (batch_s)
// Every suffix the link puts into shadow_format.
inline constexpr const char* shadow_suffixes[] = {"get", "get/accepted", "get/rejected", "update",
                                                  "update/delta"};
// Topic buffers hold this many characters: a longer topic or key would be cut.
inline constexpr std::size_t name_max = 127;

// `format` with its first "%s" replaced by `a` and its second by `b`; nothing is cut.
inline std::string fill(std::string_view format, std::string_view a, std::string_view b = {})
{
    std::string out;
    int filled = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format.compare(i, 2, "%s") == 0 && filled < 2) {
            out += filled++ == 0 ? a : b;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

inline std::string tag_key(std::string_view serial)
{
    return fill(tag_key_format, serial);
}

inline std::string alert_key(std::string_view serial)
{
    return fill(alert_key_format, serial);
}

inline std::string status_key(std::string_view serial, std::string_view field)
{
    return fill(status_key_format, serial, field);
}

}  // namespace cloud_names
