#include <array>

#include "gateway/modbus/modbus.h"

namespace {

// The two 256-entry tables of the Modbus serial line CRC (reflected 0xA001): the first
// gives the low byte of each index's remainder, the second its high byte. Built at compile
// time from the polynomial; the entries are those of the published tables.
struct crc_tables {
    std::array<uint8_t, 256> first{};
    std::array<uint8_t, 256> second{};
};

constexpr crc_tables make_tables()
{
    crc_tables t;
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 1) ? (r >> 1) ^ 0xA001u : r >> 1;
        t.first[i] = static_cast<uint8_t>(r & 0xFF);
        t.second[i] = static_cast<uint8_t>(r >> 8);
    }
    return t;
}

constexpr crc_tables TABLES = make_tables();
// The first entries of the published tables: 00 C1 81 40 and 00 C0 C1 01.
static_assert(TABLES.first[1] == 0xC1 && TABLES.first[2] == 0x81 && TABLES.first[3] == 0x40);
static_assert(TABLES.second[1] == 0xC0 && TABLES.second[2] == 0xC1 && TABLES.second[3] == 0x01);

}  // namespace

uint16_t modbus_crc16(std::span<const uint8_t> bytes)
{
    uint8_t first = 0xFF;   // ends as the CRC's low byte, sent first
    uint8_t second = 0xFF;  // ends as the high byte
    for (uint8_t b : bytes) {
        const uint8_t index = b ^ first;
        first = TABLES.first[index] ^ second;
        second = TABLES.second[index];
    }
    return static_cast<uint16_t>(second << 8 | first);
}

void append_modbus_crc(std::span<uint8_t> frame, std::size_t body_length)
{
    const uint16_t crc = modbus_crc16(frame.first(body_length));
    frame[body_length] = static_cast<uint8_t>(crc & 0xFF);
    frame[body_length + 1] = static_cast<uint8_t>(crc >> 8);
}

modbus_rtu_fault modbus_check_rtu_reply(std::span<const uint8_t> reply, long length)
{
    if (length < MODBUS_MIN_RTU_REPLY)
        return modbus_rtu_fault::too_short;
    if (static_cast<unsigned long>(length) > reply.size())
        return modbus_rtu_fault::outside_buffer;
    const auto n = static_cast<std::size_t>(length);
    const uint16_t crc = modbus_crc16(reply.first(n - 2));
    if ((crc & 0xFF) == reply[n - 2] && (crc >> 8) == reply[n - 1])
        return modbus_rtu_fault::none;
    return modbus_rtu_fault::crc_mismatch;
}

bool modbus_tcp_response_is_valid(long length)
{
    return length >= MODBUS_MIN_TCP_REPLY;
}
