/*
 * Lays out one request frame in the caller's buffer, working through a view that starts behind the
 * TCP prefix, so the same offsets serve serial and TCP.
 */
#include "gateway/ferrox/frame.h"

#include <algorithm>
#include <array>

#include "gateway/ferrox/ferrox.h"

namespace {
constexpr std::array<uint8_t, 6> START_TEXT = {'/', '_', 'O', 'P', 'L', 'C'};
constexpr uint8_t FOOTER = 0x5C;
}  // namespace

void fill_ferrox_frame(std::span<uint8_t> out, bool tcp, uint8_t command,
                       std::span<const uint8_t> block)
{
    // Clears stale bytes first, because the header's zero fields are not set individually below.
    std::fill(out.begin(), out.end(), 0);
    std::span<uint8_t> frame = out;
    if (tcp) {
        frame = out.subspan(FERROX_TCP_PREFIX_SIZE);
        out[0] = 0x01;
        out[2] = 0x66;
        // The length excludes the prefix: a 33-byte read frame gives 21 00.
        put_le16(out.subspan(4), static_cast<uint32_t>(frame.size()));
    }
    std::copy(START_TEXT.begin(), START_TEXT.end(), frame.begin());
    frame[7] = 0xFE;
    frame[8] = 0x01;
    frame[12] = command;
    frame[18] = 0x01;
    put_le16(frame.subspan(20), static_cast<uint32_t>(block.size()));
    // Must follow the command and block length, since the sum covers header bytes 0 to 21.
    const auto header_sum = ferrox_checksum(frame.first(22));
    std::copy(header_sum.begin(), header_sum.end(), frame.begin() + 22);
    std::copy(block.begin(), block.end(), frame.begin() + FERROX_HEADER_SIZE);
    const auto data_sum = ferrox_checksum(block);
    const std::size_t tail = FERROX_HEADER_SIZE + block.size();
    frame[tail] = data_sum[0];
    frame[tail + 1] = data_sum[1];
    frame[tail + 2] = FOOTER;
}
