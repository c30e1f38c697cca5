#include <array>

#include "gateway/core/log.h"
#include "gateway/ferrox/ferrox.h"
#include "gateway/ferrox/frame.h"

namespace {

constexpr std::size_t READ_BLOCK_SIZE = 6;

const tag_config* tag_at(const plc_config& plc, int index)
{
    return index >= 0 && index < MAX_TAGS ? plc.tags[static_cast<std::size_t>(index)].get()
                                          : nullptr;
}

const alert_config* alert_at(const plc_config& plc, int index)
{
    return index >= 0 && index < MAX_ALARM_TAGS
               ? plc.alarm_tags[static_cast<std::size_t>(index)].get()
               : nullptr;
}

// Tags and alarm tags share one block layout: the operand's type code and address.
std::array<uint8_t, READ_BLOCK_SIZE> read_block(int data_type, int address)
{
    const auto a = static_cast<uint32_t>(address);
    return {0x01,
            0x00,
            static_cast<uint8_t>(data_type & 0xFF),
            0xFF,
            static_cast<uint8_t>(a & 0xFF),
            static_cast<uint8_t>((a >> 8) & 0xFF)};
}

void log_text(const char* fmt, const opt_text& text)
{
    if (text)
        FLOG(4, fmt, text->c_str());
}

}  // namespace

void dump_tag(const tag_config* tag)
{
    if (!tag || verbosity <= 4)
        return;
    FLOG(4, "+++++++++TAG+++++++++++++++\n");
    FLOG(4, "data_type:%d\n", tag->data_type);
    log_text("data_format:%s\n", tag->data_format);
    log_text("name:%s\n", tag->name);
    log_text("alias:%s\n", tag->alias);
    log_text("description:%s\n", tag->description);
    log_text("access:%s\n", tag->access);
    if (tag->read_function != 0)
        FLOG(4, "read_function:%d\n", tag->read_function);
    if (tag->write_function != 0)
        FLOG(4, "write_function:%d\n", tag->write_function);
    FLOG(4, "address:%d\n", tag->address);
    FLOG(4, "+++++++++++++++++++++++++++++\n");
}

void dump_alert(const alert_config* alert)
{
    if (!alert || verbosity <= 4)
        return;
    FLOG(4, "----------ALERT-----------------\n");
    FLOG(4, "data_type:%d\n", alert->data_type);
    log_text("index:%s\n", alert->index);
    log_text("name:%s\n", alert->name);
    log_text("description:%s\n", alert->description);
    log_text("resolution:%s\n", alert->resolution);
    log_text("severity:%s\n", alert->severity);
    FLOG(4, "address:%d\n", alert->address);
    FLOG(4, "---------------------------------\n");
}

bool build_ferrox_tcp_tag_request(std::span<uint8_t, FERROX_READ_TCP_SIZE> out,
                                  const plc_config& plc, int tag_index)
{
    const tag_config* tag = tag_at(plc, tag_index);
    if (!tag)
        return false;
    dump_tag(tag);
    fill_ferrox_frame(out, true, FERROX_CMD_READ, read_block(tag->data_type, tag->address));
    return true;
}

bool build_ferrox_tcp_alert_request(std::span<uint8_t, FERROX_READ_TCP_SIZE> out,
                                    const plc_config& plc, int alert_index)
{
    const alert_config* alert = alert_at(plc, alert_index);
    if (!alert)
        return false;
    dump_alert(alert);
    fill_ferrox_frame(out, true, FERROX_CMD_READ, read_block(alert->data_type, alert->address));
    return true;
}

bool build_ferrox_serial_tag_request(std::span<uint8_t, FERROX_READ_SERIAL_SIZE> out,
                                     const plc_config& plc, int tag_index)
{
    const tag_config* tag = tag_at(plc, tag_index);
    if (!tag)
        return false;
    dump_tag(tag);
    fill_ferrox_frame(out, false, FERROX_CMD_READ, read_block(tag->data_type, tag->address));
    return true;
}

bool build_ferrox_serial_alert_request(std::span<uint8_t, FERROX_READ_SERIAL_SIZE> out,
                                       const plc_config& plc, int alert_index)
{
    const alert_config* alert = alert_at(plc, alert_index);
    if (!alert)
        return false;
    dump_alert(alert);
    fill_ferrox_frame(out, false, FERROX_CMD_READ, read_block(alert->data_type, alert->address));
    return true;
}
