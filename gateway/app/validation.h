// The rules that decide whether a tag, an alarm tag and a whole PLC record are usable.
#pragma once

#include "gateway/records/records.h"

inline constexpr int PLC_TIMEOUT_MIN_S = 1;   // `timeout`: a silent PLC costs this per attempt
inline constexpr int PLC_TIMEOUT_MAX_S = 60;  // beyond it a PLC would hold its poller for ever

// `timeout` within 1-60 s.
bool plc_timeout_in_range(int timeout_s);
// `ip_address` as the TCP transport takes it: an IPv4 dotted quad (inet_pton's form).
bool plc_ip_address_is_valid(const opt_text& ip_address);

// Modbus tags: `access` is derived from write_function first (the option is dropped).
bool modbus_tag_is_valid(tag_config& tag);
bool ferrox_tag_is_valid(const tag_config& tag);
// The tag's value options (length, bit, scale, offset, decimals) parsed into tag.value;
// the first one that is not valid, or does not fit the tag's type, is logged (threshold 0)
// and gives false: the tag is not used.
bool tag_value_options_are_valid(tag_config& tag, bool modbus);
// Why the options are not valid (the words of that message), or null.
const char* tag_value_options_gap(tag_config& tag, bool modbus);
bool alert_is_valid(const alert_config& alert);
// A "fully configured" PLC: only such a record gets a poller thread.
bool plc_config_is_valid(const plc_config& plc);
// Why a PLC is not fully configured (the first check that fails, as words for the
// operator); null when it is.
const char* plc_config_gap(const plc_config& plc);
// The serial line settings are complete enough to try the port.
bool serial_settings_complete(const plc_config& plc);
// The PLC's serial_number and orb_device_id can name it in every topic and shadow key:
// neither empty, no character a topic cannot carry, nothing cut. Otherwise the reason is
// logged (threshold 0) and the PLC must not start.
bool cloud_identity_is_valid(const plc_config& plc);
