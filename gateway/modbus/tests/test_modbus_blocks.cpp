// The block planner: which items share a request, where blocks end (gaps, the 125-register
// and 2000-bit limits, units, functions, remembered cuts), and where a refused block is cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/modbus/blocks.h"

namespace {

using item = modbus_read_item;

// A block as unit/function:address+quantity[items], e.g. "1/3:0+4[0,1,2]".
std::string shown(const modbus_block& b, const std::vector<uint16_t>& order)
{
    std::string s = std::to_string(b.unit) + "/" + std::to_string(b.function) + ":" +
                    std::to_string(b.address) + "+" + std::to_string(b.quantity) + "[";
    for (int k = b.first; k < b.first + b.count; ++k)
        s += (k > b.first ? "," : "") + std::to_string(order[static_cast<std::size_t>(k)]);
    return s + "]";
}

std::vector<std::string> plan(const std::vector<item>& items, int gap,
                              const std::vector<modbus_cut>& cuts = {})
{
    std::vector<uint16_t> order(items.size());
    std::vector<modbus_block> blocks(items.size());
    const int n = plan_modbus_blocks(items, gap, cuts, order, blocks);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(shown(blocks[static_cast<std::size_t>(i)], order));
    return out;
}

std::vector<item> registers(int count, int from = 0, int quantity = 1)
{
    std::vector<item> v;
    for (int i = 0; i < count; ++i)
        v.push_back(item{1, 3, from + i * quantity, quantity});
    return v;
}

struct plan_case {
    const char* what;
    std::vector<item> items;
    int gap;
    std::vector<modbus_cut> cuts;
    std::vector<std::string> blocks;
};

TEST(ModbusBlocks, PlanTable)
{
    std::vector<item> limit_125 = registers(124);
    limit_125.push_back(item{1, 3, 124, 2});  // a 32-bit tag crossing register 125
    std::vector<item> bits_2001;
    for (int i = 0; i < 2001; i += 100)
        bits_2001.push_back(item{1, 1, i, 1});
    const plan_case cases[] = {
        {"contiguous registers make one block", registers(4), 0, {}, {"1/3:0+4[0,1,2,3]"}},
        {"configured order does not matter",
         {{1, 3, 3, 1}, {1, 3, 1, 1}, {1, 3, 0, 1}, {1, 3, 2, 1}},
         0,
         {},
         {"1/3:0+4[2,1,3,0]"}},
        {"a gap of one register splits with gap 0",
         {{1, 3, 0, 1}, {1, 3, 2, 1}},
         0,
         {},
         {"1/3:0+1[0]", "1/3:2+1[1]"}},
        {"a gap of one register is bridged with gap 1",
         {{1, 3, 0, 1}, {1, 3, 2, 1}},
         1,
         {},
         {"1/3:0+3[0,1]"}},
        {"a gap of three registers is not bridged with gap 2",
         {{1, 3, 0, 1}, {1, 3, 4, 1}, {1, 3, 6, 1}},
         2,
         {},
         {"1/3:0+1[0]", "1/3:4+3[1,2]"}},
        {"32-bit tags back to back",
         {{1, 3, 0, 2}, {1, 3, 2, 2}, {1, 3, 4, 1}},
         0,
         {},
         {"1/3:0+5[0,1,2]"}},
        {"125 registers fit one request",
         registers(125),
         0,
         {},
         {"1/3:0+125[" +
          [] {
              std::string s;
              for (int i = 0; i < 125; ++i)
                  s += (i ? "," : "") + std::to_string(i);
              return s;
          }() +
          "]"}},
        {"the 126th register starts the next block",
         {{1, 3, 0, 1}, {1, 3, 124, 1}, {1, 3, 125, 1}},
         200,
         {},
         {"1/3:0+125[0,1]", "1/3:125+1[2]"}},
        {"a 32-bit tag across the 125 limit is not divided",
         {{1, 3, 0, 1}, {1, 3, 123, 1}, {1, 3, 124, 2}},
         200,
         {},
         {"1/3:0+124[0,1]", "1/3:124+2[2]"}},
        {"bits up to 2000 in one request",
         {{1, 1, 0, 1}, {1, 1, 1999, 1}, {1, 1, 2000, 1}},
         2000,
         {},
         {"1/1:0+2000[0,1]", "1/1:2000+1[2]"}},
        {"overlapping and shared registers are read once",
         {{1, 3, 0, 2}, {1, 3, 1, 1}, {1, 3, 0, 1}, {1, 3, 1, 2}},
         0,
         {},
         {"1/3:0+3[0,2,1,3]"}},
        {"functions and units never mix",
         {{1, 3, 0, 1}, {1, 4, 1, 1}, {2, 3, 1, 1}, {1, 1, 0, 1}, {1, 3, 1, 1}, {1, 2, 0, 1}},
         5,
         {},
         {"1/1:0+1[3]", "1/2:0+1[5]", "1/3:0+2[0,4]", "1/4:1+1[1]", "2/3:1+1[2]"}},
        {"a cut splits where it lies",
         registers(8),
         0,
         {{1, 3, 4}},
         {"1/3:0+4[0,1,2,3]", "1/3:4+4[4,5,6,7]"}},
        {"a cut of another unit or function is not this block's",
         registers(4),
         0,
         {{2, 3, 2}, {1, 4, 2}},
         {"1/3:0+4[0,1,2,3]"}},
        {"a cut leaves an item reaching over it in the block before",
         {{1, 3, 0, 2}, {1, 3, 2, 1}},
         0,
         {{1, 3, 1}},
         {"1/3:0+2[0]", "1/3:2+1[1]"}},
    };
    for (const plan_case& c : cases)
        EXPECT_EQ(plan(c.items, c.gap, c.cuts), c.blocks) << c.what;
    // 2001 bits 100 apart with a gap of 99: 21 items, the last one over the limit.
    const auto b = plan(bits_2001, 99);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1], "1/1:2000+1[20]");
    // 124 registers and a 32-bit tag at 124: 126 registers, so the tag goes on its own.
    const auto r = plan(limit_125, 0);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], "1/3:124+2[124]");
}

TEST(ModbusBlocks, SplitNearTheMiddleAtADistinctAddress)
{
    struct split_case {
        const char* what;
        std::vector<item> items;
        int at;  // position in order, -1: none
    };
    const split_case cases[] = {
        {"four registers halve at the third", registers(4), 2},
        {"five registers halve at the third", registers(5), 2},
        {"two items", registers(2), 1},
        {"shared start moves the cut", {{1, 3, 0, 2}, {1, 3, 0, 1}, {1, 3, 0, 1}, {1, 3, 2, 1}}, 3},
        {"all at one address cannot be cut", {{1, 3, 5, 2}, {1, 3, 5, 1}}, -1},
        {"one item cannot be cut", registers(1), -1},
    };
    for (const split_case& c : cases) {
        std::vector<uint16_t> order(c.items.size());
        std::vector<modbus_block> blocks(c.items.size());
        ASSERT_EQ(plan_modbus_blocks(c.items, 0, {}, order, blocks), 1) << c.what;
        EXPECT_EQ(modbus_block_split(c.items, order, blocks[0]), c.at) << c.what;
    }
}

TEST(ModbusBlocks, HalvesOfABlockAndTheirCutsReplan)
{
    const std::vector<item> items = registers(64);
    std::vector<uint16_t> order(items.size());
    std::vector<modbus_block> blocks(items.size());
    modbus_cut_list cuts;
    // Halving down to 16 registers, as a PLC refusing more than 16 makes the poller do.
    ASSERT_EQ(plan_modbus_blocks(items, 0, cuts.view(), order, blocks), 1);
    std::vector<modbus_block> todo = {blocks[0]};
    while (!todo.empty()) {
        modbus_block b = todo.back();
        todo.pop_back();
        if (b.quantity <= 16)
            continue;
        const int k = modbus_block_split(items, order, b);
        ASSERT_GT(k, b.first);
        EXPECT_TRUE(cuts.add({1, 3, items[order[static_cast<std::size_t>(k)]].address}));
        EXPECT_FALSE(cuts.add({1, 3, items[order[static_cast<std::size_t>(k)]].address}));
        todo.push_back(modbus_block_of(items, order, b.first, k - b.first));
        todo.push_back(modbus_block_of(items, order, k, b.first + b.count - k));
    }
    EXPECT_EQ(cuts.count, 3);
    EXPECT_EQ(plan(items, 0, {cuts.view().begin(), cuts.view().end()}),
              (std::vector<std::string>{
                  shown({1, 3, 0, 16, 0, 16}, order), shown({1, 3, 16, 16, 16, 16}, order),
                  shown({1, 3, 32, 16, 32, 16}, order), shown({1, 3, 48, 16, 48, 16}, order)}));
}

TEST(ModbusBlocks, DataBytesAndLimits)
{
    EXPECT_EQ(modbus_read_data_bytes(3, 125), 250);
    EXPECT_EQ(modbus_read_data_bytes(4, 1), 2);
    EXPECT_EQ(modbus_read_data_bytes(1, 1), 1);
    EXPECT_EQ(modbus_read_data_bytes(2, 9), 2);
    EXPECT_EQ(modbus_read_data_bytes(1, 2000), 250);
    EXPECT_EQ(modbus_block_limit(3), 125);
    EXPECT_EQ(modbus_block_limit(2), 2000);
    // The longest replies fit the frame limits.
    EXPECT_LE(5u + 250u, MODBUS_RTU_FRAME_MAX);
    EXPECT_LE(9u + 250u, MODBUS_TCP_FRAME_MAX);
}

}  // namespace
