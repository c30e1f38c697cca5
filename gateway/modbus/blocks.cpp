#include "gateway/modbus/blocks.h"

#include <algorithm>
#include <cstdlib>

namespace {

bool is_bit_function(int function)
{
    return function == 1 || function == 2;
}

bool cut_between(std::span<const modbus_cut> cuts, int unit, int function, int from, int to)
{
    return std::any_of(cuts.begin(), cuts.end(), [&](const modbus_cut& c) {
        return c.unit == unit && c.function == function && c.address > from && c.address <= to;
    });
}

}  // namespace

bool modbus_cut_list::has(const modbus_cut& c) const
{
    const auto v = view();
    return std::find(v.begin(), v.end(), c) != v.end();
}

bool modbus_cut_list::add(const modbus_cut& c)
{
    if (has(c) || count >= MODBUS_MAX_CUTS)
        return false;
    cuts[static_cast<std::size_t>(count++)] = c;
    return true;
}

int modbus_block_limit(int function)
{
    return is_bit_function(function) ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS;
}

int modbus_read_data_bytes(int function, int quantity)
{
    return is_bit_function(function) ? (quantity + 7) / 8 : 2 * quantity;
}

int plan_modbus_blocks(std::span<const modbus_read_item> items, int gap,
                       std::span<const modbus_cut> cuts, std::span<uint16_t> order,
                       std::span<modbus_block> blocks)
{
    const std::size_t n = std::min({items.size(), order.size(), blocks.size()});
    for (std::size_t i = 0; i < n; ++i)
        order[i] = static_cast<uint16_t>(i);
    // Stable: items at one address keep their configured order.
    std::stable_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n),
                     [&](uint16_t a, uint16_t b) {
                         const modbus_read_item& x = items[a];
                         const modbus_read_item& y = items[b];
                         if (x.unit != y.unit)
                             return x.unit < y.unit;
                         if (x.function != y.function)
                             return x.function < y.function;
                         return x.address < y.address;
                     });
    int count = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const modbus_read_item& it = items[order[k]];
        if (count > 0) {
            modbus_block& b = blocks[static_cast<std::size_t>(count - 1)];
            const int end = b.address + b.quantity;
            const int new_end = std::max(end, it.address + it.quantity);
            if (b.unit == it.unit && b.function == it.function && it.address - end <= gap &&
                new_end - b.address <= modbus_block_limit(it.function) &&
                !cut_between(cuts, it.unit, it.function, b.address, it.address)) {
                b.quantity = new_end - b.address;
                ++b.count;
                continue;
            }
        }
        blocks[static_cast<std::size_t>(count++)] =
            modbus_block{it.unit, it.function, it.address, it.quantity, static_cast<int>(k), 1};
    }
    return count;
}

modbus_block modbus_block_of(std::span<const modbus_read_item> items,
                             std::span<const uint16_t> order, int first, int count)
{
    const modbus_read_item& head = items[order[static_cast<std::size_t>(first)]];
    modbus_block b{head.unit, head.function, head.address, 0, first, count};
    int end = head.address;
    for (int k = first; k < first + count; ++k) {
        const modbus_read_item& it = items[order[static_cast<std::size_t>(k)]];
        end = std::max(end, it.address + it.quantity);
    }
    b.quantity = end - b.address;
    return b;
}

int modbus_block_split(std::span<const modbus_read_item> items, std::span<const uint16_t> order,
                       const modbus_block& b)
{
    const int middle = b.first + b.count / 2;
    int best = -1;
    for (int k = b.first + 1; k < b.first + b.count; ++k) {
        const int here = items[order[static_cast<std::size_t>(k)]].address;
        const int before = items[order[static_cast<std::size_t>(k - 1)]].address;
        if (here == before)
            continue;
        if (best < 0 || std::abs(k - middle) < std::abs(best - middle))
            best = k;
    }
    return best;
}
