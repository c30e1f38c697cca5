#include <algorithm>
#include <array>

#include "gateway/ferrox/ferrox.h"

namespace {

bool checksum_matches(std::span<const uint8_t> bytes, uint8_t low, uint8_t high)
{
    const auto sum = ferrox_checksum(bytes);
    return sum[0] == low && sum[1] == high;
}

// Both checksums of a frame whose header starts at `frame`; `length` counts from there.
// The data checksum sits just before the last byte, so it is found from the end.
bool frame_checksums_match(std::span<const uint8_t> frame, std::size_t length)
{
    const auto data = frame.subspan(FERROX_HEADER_SIZE, length - 3 - FERROX_HEADER_SIZE);
    return checksum_matches(data, frame[length - 3], frame[length - 2]) &&
           checksum_matches(frame.first(22), frame[22], frame[23]);
}

}  // namespace

std::array<uint8_t, 2> ferrox_checksum(std::span<const uint8_t> bytes)
{
    uint32_t sum = 0;
    for (uint8_t b : bytes)
        sum += b;
    const uint32_t check = (0x10000u - (sum & 0xFFFFu)) & 0xFFFFu;
    return {static_cast<uint8_t>(check & 0xFF), static_cast<uint8_t>(check >> 8)};
}

bool ferrox_serial_response_is_valid(std::span<const uint8_t> reply, long length)
{
    if (length < static_cast<long>(FERROX_MIN_SERIAL_REPLY) ||
        static_cast<unsigned long>(length) > reply.size())
        return false;
    return frame_checksums_match(reply, static_cast<std::size_t>(length));
}

bool ferrox_tcp_response_is_valid(std::span<const uint8_t> reply, long length)
{
    if (length < static_cast<long>(FERROX_MIN_TCP_REPLY) ||
        static_cast<unsigned long>(length) > reply.size())
        return false;
    return frame_checksums_match(reply.subspan(FERROX_TCP_PREFIX_SIZE),
                                 static_cast<std::size_t>(length) - FERROX_TCP_PREFIX_SIZE);
}

namespace {

struct ferrox_type_width {
    int type_code;
    long bytes;  // data bytes the value is decoded from
};

constexpr std::array<ferrox_type_width, 5> ferrox_type_widths{
    {{FERROX_MB, 1}, {FERROX_MI, 2}, {FERROX_ML, 4}, {FERROX_MF, 4}, {FERROX_DW, 4}}};

constexpr long FERROX_TRAILER_SIZE = 3;  // data checksum and footer behind the data block

long ferrox_type_width_of(int type_code)
{
    for (const auto& w : ferrox_type_widths)
        if (w.type_code == type_code)
            return w.bytes;
    return 0;  // no decoding: nothing is read from the data block
}

}  // namespace

ferrox_frame_check ferrox_check_reply_frame(std::span<const uint8_t> frame, long length,
                                            int type_code)
{
    constexpr long header = static_cast<long>(FERROX_HEADER_SIZE);
    if (length < header || static_cast<std::size_t>(length) > frame.size())
        return {ferrox_frame_fault::outside_buffer, 0};
    long block = frame[20] | frame[21] << 8;
    if (length == header + block + FERROX_TRAILER_SIZE && block >= ferrox_type_width_of(type_code))
        return {};
    return {ferrox_frame_fault::block_mismatch, block};
}
