#include "gateway/polling/codec_log.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/log/log.h"

// ---- ferrox ----

bool logged_ferrox_reply_is_whole(std::span<const uint8_t> frame, long length, int type_code)
{
    const ferrox_frame_check check = ferrox_check_reply_frame(frame, length, type_code);
    if (check.fault == ferrox_frame_fault::block_mismatch)
        FLOG(2, "ferrox reply refused, %d bytes do not hold the announced %d-byte data block\n",
             static_cast<int>(length), static_cast<int>(check.announced_block));
    return check.fault == ferrox_frame_fault::none;
}

void log_ferrox_value(const ferrox_value& value)
{
    switch (value.type_code) {
        case FERROX_MB:
            FLOG(2, "PARSED RESPONSE VALUE - MB (data bit) value:[%d]\n", value.bit ? 1 : 0);
            break;
        case FERROX_MI:
            FLOG(2, "PARSED RESPONSE VALUE - MI (integer 16bit) value:[%d]\n", value.integer);
            break;
        case FERROX_ML:
            FLOG(2, "PARSED RESPONSE VALUE - ML (long integer 32bit) value:[%ld]\n",
                 static_cast<long>(value.integer));
            break;
        case FERROX_DW:
            FLOG(2, "PARSED RESPONSE VALUE - DW (WORD 32bit) value:[%lu]\n",
                 static_cast<unsigned long>(value.unsigned_integer));
            break;
        case FERROX_MF:
            FLOG(2, "PARSED RESPONSE VALUE - MF (32 bit flaot) value: %e (%.6f)\n",
                 static_cast<double>(value.real), static_cast<double>(value.real));
            break;
    }
}

void log_ferrox_write_request(const ferrox_write_target& to, const char* value_text)
{
    FLOG(4, "Adding datatype:%d, statestring:%s,\n", to.type_code, value_text);
    FLOG(4, "Tag name:%s, \n", to.name);
}

void log_ferrox_write_refusal(const ferrox_write_target& to, ferrox_write_refusal refusal)
{
    switch (refusal) {
        case ferrox_write_refusal::none:
            break;
        case ferrox_write_refusal::unwritable_type:
            FLOG(0,
                 "FERROX: tag %s has operand type code %d, which cannot be written; nothing sent\n",
                 to.name[0] ? to.name : "(unnamed)", to.type_code);
            break;
    }
}

// ---- Modbus ----

bool logged_modbus_rtu_response_is_valid(std::span<const uint8_t> reply, long length)
{
    const modbus_rtu_fault fault = modbus_check_rtu_reply(reply, length);
    if (fault == modbus_rtu_fault::too_short)
        FLOG(4, "modbus response too short\n");
    if (fault != modbus_rtu_fault::none && fault != modbus_rtu_fault::crc_mismatch)
        return false;
    const auto n = static_cast<std::size_t>(length);
    FLOG(4, "checking checksum, high:%d, checksum low:%d\n", reply[n - 2], reply[n - 1]);
    FLOG(4, "modbus response data:\n");
    flog_bytes(4, reply.first(n));
    if (fault == modbus_rtu_fault::none)
        FLOG(4, "MODBUS checksums matching\n");
    else
        FLOG(4, "MODBUS checksums NOT matching\n");
    return fault == modbus_rtu_fault::none;
}

bool logged_modbus_tcp_response_is_valid(long length)
{
    FLOG(4, "modbus_tcp_response_is_valid check START, len:[%d]\n", static_cast<int>(length));
    return modbus_tcp_response_is_valid(length);
}

int logged_modbus_read_quantity(std::optional<std::string_view> data_format)
{
    const int quantity = modbus_read_quantity(data_format);
    if (quantity == 2)
        FLOG(4, "2 register response expected\n");
    return quantity;
}

int logged_modbus_read_reply_size(std::optional<std::string_view> data_format)
{
    const int size = modbus_read_reply_size(data_format);
    switch (size) {
        case 9:
            FLOG(4, "2 register response expected\n");
            break;
        case 6:
            FLOG(4, "coil response expected\n");
            break;
        case 7:
            FLOG(4, "1 register response expected\n");
            break;
    }
    return size;
}

namespace {

// The reply's bytes within `length`; what lies behind reads as 0, as the decoder reads it.
struct reply_view {
    std::span<const uint8_t> bytes;
    reply_view(std::span<const uint8_t> reply, long length)
        : bytes(reply.first(length <= 0 ? 0 : std::min(reply.size(), std::size_t(length))))
    {
    }
    int at(std::size_t i) const { return i < bytes.size() ? bytes[i] : 0; }
    int be16(std::size_t i) const { return at(i) << 8 | at(i + 1); }
};

// The caller's text may lack a terminator when nothing was written into it.
int text_length(std::span<const char, MODBUS_VALUE_TEXT_SIZE> text)
{
    return static_cast<int>(strnlen(text.data(), text.size()));
}

}  // namespace

modbus_decoded logged_parse_modbus_rtu_value(std::span<const uint8_t> reply, long length,
                                             int read_function,
                                             std::optional<std::string_view> data_format,
                                             std::span<char, MODBUS_VALUE_TEXT_SIZE> text)
{
    FLOG(4, "parsing MODBUS serial response:\n");
    flog_bytes(4, reply_view(reply, length).bytes);
    const modbus_decoded d =
        parse_modbus_rtu_value(reply, length, read_function, data_format, text);
    const uint32_t bits = d.bits;
    FLOG(4, "union_values: %d %d %d %d, union_value.f=[%e]\n", static_cast<int>(bits >> 24),
         static_cast<int>((bits >> 16) & 0xFF), static_cast<int>((bits >> 8) & 0xFF),
         static_cast<int>(bits & 0xFF), static_cast<double>(std::bit_cast<float>(bits)));
    FLOG(4, "Parsed out value (%.*s): [%.*s]\n", static_cast<int>(data_format.value_or("").size()),
         data_format.value_or("").data(), text_length(text), text.data());
    return d;
}

modbus_decoded logged_parse_modbus_tcp_value(std::span<const uint8_t> reply, long length,
                                             int read_function,
                                             std::optional<std::string_view> data_format,
                                             std::span<char, MODBUS_VALUE_TEXT_SIZE> text)
{
    const reply_view r(reply, length);
    FLOG(4,
         "parsing modbus response %d chars read: trans id:%d, prot id:%d, len:%d, uid:%d "
         "f_code:%d, data_count:%d, resp0:%u, resp1:%u, resp2:%u, resp3:%u, resp4:%u\n",
         static_cast<int>(length), r.be16(0), r.be16(2), r.be16(4), r.at(6), r.at(7), r.at(8),
         r.at(9), r.at(10), r.at(11), r.at(12), r.at(13));
    const modbus_decoded d =
        parse_modbus_tcp_value(reply, length, read_function, data_format, text);
    FLOG(4, "Parsed out value : [%.*s]\n", text_length(text), text.data());
    return d;
}

void log_modbus_write_request(std::span<const uint8_t> request, bool tcp)
{
    if (!tcp && request.size() == MODBUS_RTU_LONG_WRITE_SIZE)
        FLOG(2, "Adding write modbus checksum %d %d\n", request[11], request[12]);
    FLOG(4, tcp ? "MODBUS write request formed successfully:\n"
                : "MODBUS serial write request formed successfully:\n");
    flog_bytes(4, request);
}
