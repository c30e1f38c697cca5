// Block reads of the Modbus kinds (PLC option read_blocks): the cycle's due tags and alerts
// read in blocks (gateway/modbus/blocks.h), each item's value decoded from its place in the
// block by its kind's own decoding, as if its own reply had come. A block the PLC refuses
// (exception 01-04, or no reply while a single read succeeds) is read in halves, down to
// single items, and the split is kept in the poller's exchange_state until the gateway
// restarts; a PLC that refuses every block is read one item per request, as without blocks.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "gateway/modbus/blocks.h"
#include "gateway/polling/backend.h"

inline constexpr int MAX_BLOCK_ITEMS = MAX_TAGS + MAX_ALARM_TAGS;

// What the cycle's block reads gave the passes: each tag and alert read in a block, with
// the value its own exchange would have given.
struct cycle_reads {
    bool tags = false;    // the tag pass is due
    bool alerts = false;  // the alert pass is due
    std::array<bool, MAX_TAGS> tag_done{};
    std::array<tag_value, MAX_TAGS> tag_values{};
    std::array<bool, MAX_ALARM_TAGS> alert_done{};
    std::array<alert_bit, MAX_ALARM_TAGS> alert_bits{};

    void reset(bool tags_due, bool alerts_due);
};

// The backends' read_blocks entries.
void read_rtu_blocks(const plc_config& plc, exchange_state& st, int fd, cycle_reads& reads);
void read_tcp_blocks(const plc_config& plc, exchange_state& st, int sock, cycle_reads& reads);

// The kinds' decoding of a tag's or an alert's own valid reply, shared by their one-item
// reads and the block reads (backend_modbus_rtu.cpp, backend_modbus_tcp.cpp).
tag_value rtu_tag_value(const tag_config& tag, std::span<const uint8_t> reply, long length);
alert_bit rtu_alert_bit(const alert_config& alert, std::span<const uint8_t> reply, long length);
tag_value tcp_tag_value(const tag_config& tag, std::span<const uint8_t> reply, long length);
alert_bit tcp_alert_bit(const alert_config& alert, std::span<const uint8_t> reply, long length);

// ---- Exposed for the unit tests ----

// The data bytes of `item` in the data of its block `b` (registers high byte first, bits
// from bit 0 of the first byte), as the item's own reply would carry them: its registers'
// bytes, or its bits from bit 0 of the first byte. Returns their number.
int item_data_of(const modbus_block& b, const modbus_read_item& item,
                 std::span<const uint8_t> block_data, std::span<uint8_t> out);
// The reply an item would have had alone with these data bytes, built into `frame`; its
// length. RTU: unit, function, byte count, data, CRC. TCP: MBAP (transaction 0), unit,
// function, byte count, data.
long rtu_item_reply(int unit, int function, std::span<const uint8_t> data,
                    std::span<uint8_t> frame);
long tcp_item_reply(int unit, int function, std::span<const uint8_t> data,
                    std::span<uint8_t> frame);
