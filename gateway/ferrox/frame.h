// Assembly of a complete ferrox request: optional TCP prefix, the 24-byte header, the data
// block with its checksum and the footer.
#pragma once

#include <cstdint>
#include <span>

inline constexpr uint8_t FERROX_CMD_READ = 0x4D;
inline constexpr uint8_t FERROX_CMD_WRITE = 0x50;

// Fills `out` with the whole frame around `block`; `out` must hold exactly
// 27 + block.size() bytes, plus 6 with `tcp`.
void fill_ferrox_frame(std::span<uint8_t> out, bool tcp, uint8_t command,
                       std::span<const uint8_t> block);

// Little-endian 16-bit store.
inline void put_le16(std::span<uint8_t> at, uint32_t v)
{
    at[0] = static_cast<uint8_t>(v & 0xFF);
    at[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
