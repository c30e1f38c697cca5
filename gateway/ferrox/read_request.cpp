/*
 * Builds read requests by packing type and address into a six-byte block, which the shared frame
 * code then wraps; the serial and TCP variants differ only in the prefix.
 */
#include <array>

#include "gateway/ferrox/ferrox.h"
#include "gateway/ferrox/frame.h"

namespace {

constexpr std::size_t READ_BLOCK_SIZE = 6;

// Tags and alarm tags share one block layout: the operand's type code and address.
std::array<uint8_t, READ_BLOCK_SIZE> read_block(int data_type, int address)
{
    // Only the low 16 bits are sent: address 70000 is 0x11170 and goes out as 70 11.
    const auto a = static_cast<uint32_t>(address);
    return {0x01,
            0x00,
            static_cast<uint8_t>(data_type & 0xFF),
            0xFF,
            static_cast<uint8_t>(a & 0xFF),
            static_cast<uint8_t>((a >> 8) & 0xFF)};
}

}  // namespace

void build_ferrox_tcp_read(std::span<uint8_t, FERROX_READ_TCP_SIZE> out, int type_code, int address)
{
    fill_ferrox_frame(out, true, FERROX_CMD_READ, read_block(type_code, address));
}

void build_ferrox_serial_read(std::span<uint8_t, FERROX_READ_SERIAL_SIZE> out, int type_code,
                              int address)
{
    fill_ferrox_frame(out, false, FERROX_CMD_READ, read_block(type_code, address));
}
