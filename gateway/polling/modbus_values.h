// The entry values of Modbus tags beyond the plain decoder: the 64-bit formats, texts, the
// bit of a register and scaled values. Shared by the TCP and the RTU backend.
#pragma once

#include <cstdint>
#include <span>

#include "gateway/modbus/modbus.h"
#include "gateway/polling/backend.h"

// True when the tag reads as Modbus tags always have: a coil or discrete input, or a format
// of the plain decoder (or one it does not know) and no bit or scaling. Its entry is then the plain
// decoder's text, byte for byte.
bool modbus_tag_is_plain(const tag_config& tag);
// True for a format name of the 64-bit formats or the texts.
bool modbus_format_is_long(std::optional<std::string_view> data_format);
// The registers the tag reads (logged as the plain formats' always were).
int modbus_tag_registers(const tag_config& tag);
// The entry value of any other tag from the data bytes of its valid reply: a text as a JSON
// string, a bit as true/false, a number (scaled when the tag asks for it). Nothing for NaN
// and the infinities; a failure ("bad reply") when the data is shorter than the value.
tag_value modbus_entry_value(const tag_config& tag, std::span<const uint8_t> data);
// The failure of a read whose reply the check refused.
tag_value modbus_read_failure(const modbus_reply_fault& fault);

// ---- Writes ----

// What a value written to the tag must fit: true/false for a bit tag, else by its write
// function and format.
number_kind modbus_tag_write_kind(const tag_config& tag);
// True for the tags written with function 16 over their own registers: the 64-bit formats
// and texts.
bool modbus_tag_is_wide(const tag_config& tag);
// The data bytes of such a write for the checked value text; nothing when it does not fit.
std::optional<std::size_t> modbus_wide_value_data(const tag_config& tag, const char* value,
                                                  std::span<uint8_t, MODBUS_TEXT_BYTES_MAX> out);
// A bit tag's register with the bit set ("true") or cleared.
uint16_t modbus_bit_written(const tag_config& tag, uint16_t reg, const char* value);
// The register of a bit tag from the data bytes of a read reply.
std::optional<uint16_t> modbus_bit_register(const tag_config& tag, std::span<const uint8_t> data);

// Logs (threshold 0) that a bit write is refused: its register changed between the two
// reads.
void log_bit_write_refused(const plc_config& plc, const tag_config& tag);
