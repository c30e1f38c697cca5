#include "gateway/app/plc_dump.h"

#include "platform/log/log.h"

namespace {

constexpr int DUMP_LEVEL = 4;

void text_line(const char* fmt, const opt_text& t)
{
    if (t)
        FLOG(DUMP_LEVEL, fmt, t->c_str());
}

void number_line(const char* fmt, int v)
{
    if (v != 0)
        FLOG(DUMP_LEVEL, fmt, v);
}

void connection_lines(const plc_config& p)
{
    text_line("name:%s\n", p.name);
    text_line("section_id:%s\n", p.section_id);
    text_line("asset_id:%s\n", p.asset_id);
    text_line("serial_number:%s\n", p.serial_number);
    text_line("communication_method:%s\n", p.communication_method);
    text_line("plc_model:%s\n", p.plc_model);
    number_line("timeout:%d\n", p.timeout);
    text_line("ip_address:%s\n", p.ip_address);
    number_line("port:%d\n", p.port);
    text_line("serial_device:%s\n", p.serial_device);
    text_line("baud_rate:%s\n", p.baud_rate);
    text_line("data_bits:%s\n", p.databits);
    text_line("parity:%s\n", p.parity);
    text_line("stopbits:%s\n", p.stopbits);
    number_line("poll_retry:%d\n", p.poll_retry);
}

void asset_lines(const plc_config& p)
{
    if (p.shared.tags_period >= 0)
        FLOG(DUMP_LEVEL, "tags_period:%d\n", p.shared.tags_period.load());
    if (p.shared.alarms_period >= 0)
        FLOG(DUMP_LEVEL, "alarms_period:%d\n", p.shared.alarms_period.load());
    number_line("enabled:%d\n", p.enabled);
    number_line("getdata_enabled:%d\n", p.getdata_enabled);
    text_line("asset_section_id:%s\n", p.asset_section_id);
    text_line("asset_name:%s\n", p.asset_name);
    if (p.orb_asset_serial)
        FLOG(DUMP_LEVEL, "orb_asset_serial:%s\n", p.orb_asset_serial->c_str());
    text_line("orb_device_id:%s\n", p.orb_device_id);
    text_line("broker_path:%s\n", p.broker_path);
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
