// Block reads: the reads of one cycle (tags and alerts of one PLC) grouped into as few
// requests as the PLC allows, each block one function over one run of addresses of one unit.
// A pure planner over the caller's spans: no I/O, no allocation, no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr int MODBUS_MAX_READ_REGISTERS = 125;     // functions 3 and 4, per request
inline constexpr int MODBUS_MAX_READ_BITS = 2000;         // functions 1 and 2, per request
inline constexpr std::size_t MODBUS_RTU_FRAME_MAX = 256;  // the longest RTU frame
inline constexpr std::size_t MODBUS_TCP_FRAME_MAX = 260;  // the longest TCP frame (MBAP + PDU)
inline constexpr int MODBUS_MAX_CUTS = 128;  // one per distinct item address of a PLC at most

// One read of the cycle: the registers or bits of a tag or an alert.
struct modbus_read_item {
    int unit = 1;
    int function = 3;  // 1-4
    int address = 0;
    int quantity = 1;  // registers (3, 4) or bits (1, 2)
};

// One request of the plan: items order[first, first + count), sorted by address, covering
// [address, address + quantity).
struct modbus_block {
    int unit = 1;
    int function = 3;
    int address = 0;
    int quantity = 0;
    int first = 0;
    int count = 0;
};

// A split the PLC asked for: no block of this unit and function holds both an item starting
// below `address` and one starting at or above it.
struct modbus_cut {
    int unit = 0;
    int function = 0;
    int address = 0;
    bool operator==(const modbus_cut&) const = default;
};

// A PLC's splits, kept until the gateway restarts.
struct modbus_cut_list {
    std::array<modbus_cut, MODBUS_MAX_CUTS> cuts{};
    int count = 0;

    std::span<const modbus_cut> view() const
    {
        return std::span(cuts).first(static_cast<std::size_t>(count));
    }
    bool has(const modbus_cut& c) const;
    // False when it was there already or the list is full.
    bool add(const modbus_cut& c);
};

// Registers (3, 4) or bits (1, 2) one request may ask for.
int modbus_block_limit(int function);
// Data bytes of the reply to a read of `quantity` registers or bits.
int modbus_read_data_bytes(int function, int quantity);

// Plans the blocks of `items`: order (at least items.size()) receives the item indices sorted
// by unit, function and address; blocks (at least items.size()) the requests, in that order.
// An item joins the block before it when unit and function match, it starts at most `gap`
// registers or bits behind the block's end (an item overlapping the block always does), the
// block then stays within the function's limit, and no cut lies between the block's start and
// the item's. An item is never divided: one that would cross the limit starts the next block.
// Returns the number of blocks.
int plan_modbus_blocks(std::span<const modbus_read_item> items, int gap,
                       std::span<const modbus_cut> cuts, std::span<uint16_t> order,
                       std::span<modbus_block> blocks);

// The block of order[first, first + count) (sorted as plan_modbus_blocks leaves them).
modbus_block modbus_block_of(std::span<const modbus_read_item> items,
                             std::span<const uint16_t> order, int first, int count);

// Where a block the PLC refused is cut in two: the position (in order) of the item nearest
// the block's middle that starts at an address above the one before it; -1 when every item
// of the block starts at the same address.
int modbus_block_split(std::span<const modbus_read_item> items, std::span<const uint16_t> order,
                       const modbus_block& b);
