/*
 * Logs one PLC record as name:value lines between two rulers, all at the same log level.
 * dump_plc_config prints the banner, hands the record to connection_lines and asset_lines, and
 * ends with the GPS note and the tag counts. The record is only read, and fields that are not set
 * give no line.
 */
#include "gateway/app/plc_dump.h"

#include "platform/log/log.h"

namespace {

constexpr int DUMP_LEVEL = 4;

// "<name>:<value>\n" lines.
void text_line(const char* name, const opt_text& t)
{
    if (t)
        FLOG(DUMP_LEVEL, "%s:%s\n", name, t->c_str());
}

void number_line(const char* name, int v)
{
    // Zero counts as not set here: a port of 0 gives no line, while 502 gives "port:502".
    if (v != 0)
        FLOG(DUMP_LEVEL, "%s:%d\n", name, v);
}

void connection_lines(const plc_config& p)
{
    text_line("name", p.name);
    text_line("section_id", p.section_id);
    text_line("asset_id", p.asset_id);
    text_line("serial_number", p.serial_number);
    text_line("communication_method", p.communication_method);
    text_line("plc_model", p.plc_model);
    number_line("timeout", p.timeout);
    text_line("ip_address", p.ip_address);
    number_line("port", p.port);
    text_line("serial_device", p.serial_device);
    text_line("baud_rate", p.baud_rate);
    text_line("data_bits", p.databits);
    text_line("parity", p.parity);
    text_line("stopbits", p.stopbits);
    number_line("poll_retry", p.poll_retry);
}

void asset_lines(const plc_config& p)
{
    // Zero is a value to show for the periods, so number_line would not do: 0 prints
    // "tags_period:0" and only a negative period is left out. load() hands the variadic logger a
    // plain number instead of the atomic object.
    if (p.shared.tags_period >= 0)
        FLOG(DUMP_LEVEL, "tags_period:%d\n", p.shared.tags_period.load());
    if (p.shared.alarms_period >= 0)
        FLOG(DUMP_LEVEL, "alarms_period:%d\n", p.shared.alarms_period.load());
    number_line("enabled", p.enabled);
    number_line("getdata_enabled", p.getdata_enabled);
    text_line("asset_section_id", p.asset_section_id);
    text_line("asset_name", p.asset_name);
    if (p.orb_asset_serial)
        FLOG(DUMP_LEVEL, "orb_asset_serial:%s\n", p.orb_asset_serial->c_str());
    text_line("orb_device_id", p.orb_device_id);
    text_line("broker_path", p.broker_path);
}

}  // namespace

void dump_plc_config(const plc_config& p)
{
    FLOG(DUMP_LEVEL, "\nhave plc_device config:\n");
    FLOG(DUMP_LEVEL, "===================================================\n");
    connection_lines(p);
    asset_lines(p);
    if (p.gps != 0)
        FLOG(DUMP_LEVEL, "GPS tracking for the asset is enabled\n");
    FLOG(DUMP_LEVEL, "Have %d tags and %d alert tags configured\n", p.tag_count, p.alarm_tag_count);
    FLOG(DUMP_LEVEL, "===================================================\n\n");
}
