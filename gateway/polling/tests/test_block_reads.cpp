// The block reads over a scripted Modbus TCP peer: refused and unanswered blocks split (and
// the splits kept), a PLC that answers nothing splits nothing, alerts sharing a tag's block,
// and each item's data bytes cut out of its block.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/polling/exchange.h"
#include "gateway/polling/modbus_blocks.h"

namespace {

struct request {
    int function;
    int address;
    int quantity;
};

// What the peer does with a request: answer it, refuse it (exception 02) or stay silent.
enum class peer_does { answer, refuse, ignore };

// A Modbus TCP PLC on a socket pair whose registers hold 1000 + address and whose coils are
// on at odd addresses; it logs every request it saw.
struct scripted_plc {
    int gw = -1;
    int plc = -1;
    // Called on the peer's thread, once for each full request, before any byte of a reply is
    // built.
    std::function<peer_does(const request&)> rule;
    // Grows over the peer's whole life, refused and ignored requests included, so a test's second
    // cycle is told apart by the size after the first.
    std::vector<request> seen;
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit scripted_plc(std::function<peer_does(const request&)> r) : rule(std::move(r))
    {
        // gw is the end handed to the code under test, plc the end serve() reads; the checks are
        // EXPECT because gtest's ASSERT cannot be used in a constructor.
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        gw = fds[0];
        plc = fds[1];
        timeval tv{0, 150000};  // the PLC's receive time-out, short for the silent cases
        setsockopt(gw, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        note_exchange_end(gw, false);
        // Started last, as serve() uses plc and rule at once.
        thread = std::thread([this] { serve(); });
    }
    ~scripted_plc()
    {
        // The thread must end before the descriptors are closed, since serve() polls one of them;
        // it sees the flag after at most one 10 ms poll when idle.
        stop = true;
        thread.join();
        close(gw);
        close(plc);
    }

    void serve()
    {
        // Bounded: 2000 polls of 10 ms at most.
        for (int i = 0; i < 2000 && !stop; ++i) {
            pollfd p{plc, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            std::array<uint8_t, 12> q{};
            // A Modbus TCP read request is 12 bytes: a 7-byte header, the function, then address
            // and quantity of two bytes each. Any other size ends the peer.
            if (read(plc, q.data(), q.size()) != 12)
                return;
            const request r{q[7], q[8] << 8 | q[9], q[10] << 8 | q[11]};
            // Logged before the rule decides, so a request left unanswered still counts.
            seen.push_back(r);
            const peer_does d = rule(r);
            // The reply repeats the transaction id and the unit id; the length in bytes 4 and 5
            // stays 0 until the body is complete.
            std::vector<uint8_t> out = {q[0], q[1], 0, 0, 0, 0, q[6]};
            if (d == peer_does::ignore)
                continue;
            if (d == peer_does::refuse) {
                // An exception reply sets the function's top bit, so function 3 comes back as
                // 0x83, followed by the code.
                out.push_back(static_cast<uint8_t>(r.function | 0x80));
                out.push_back(2);
            } else if (r.function == 3 || r.function == 4) {
                out.push_back(static_cast<uint8_t>(r.function));
                out.push_back(static_cast<uint8_t>(2 * r.quantity));
                for (int a = r.address; a < r.address + r.quantity; ++a) {
                    // High byte first: address 0 holds 1000, sent as 03 E8.
                    out.push_back(static_cast<uint8_t>((1000 + a) >> 8));
                    out.push_back(static_cast<uint8_t>((1000 + a) & 0xFF));
                }
            } else {
                out.push_back(static_cast<uint8_t>(r.function));
                // Coils are packed eight to a byte, rounded up: 4 coils take 1 byte, 9 would take
                // 2.
                out.push_back(static_cast<uint8_t>((r.quantity + 7) / 8));
                std::vector<uint8_t> bits(static_cast<std::size_t>((r.quantity + 7) / 8));
                // The lowest address goes into bit 0, so coils 0 to 3 give 0x0A: bits 1 and 3 are
                // on.
                for (int k = 0; k < r.quantity; ++k)
                    if ((r.address + k) % 2 == 1)
                        bits[static_cast<std::size_t>(k / 8)] |= static_cast<uint8_t>(1 << (k % 8));
                out.insert(out.end(), bits.begin(), bits.end());
            }
            // The length counts from the unit id on. One byte is enough here: 64 registers make
            // 137 bytes in all, so 131.
            out[5] = static_cast<uint8_t>(out.size() - 6);
            if (write(plc, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
                return;
        }
    }
};

// Tag i sits at address i, so the addresses leave no gap and all tags can share one block. A count
// of 0 gives an empty PLC for a test to fill itself.
std::unique_ptr<plc_config> plc_with_registers(int count)
{
    auto plc = create_plc_config();
    plc->name = "blocks";
    for (int a = 0; a < count; ++a) {
        auto t = create_tag_config();
        t->tag_id = std::to_string(a);
        t->data_format = "16bit_int_hi_first";
        t->read_function = 3;
        t->address = a;
        plc->tags[static_cast<std::size_t>(plc->tag_count++)] = std::move(t);
    }
    return plc;
}

// The values the pass would put in the payload; "-" for a tag without one.
std::vector<std::string> values_of(const plc_config& plc, const cycle_reads& reads)
{
    std::vector<std::string> v;
    for (int i = 0; i < plc.tag_count; ++i) {
        // Even a tag without a value must be marked done, so a failed read still has to settle
        // each tag.
        EXPECT_TRUE(reads.tag_done[static_cast<std::size_t>(i)]) << i;
        const tag_value& t = reads.tag_values[static_cast<std::size_t>(i)];
        v.push_back(t ? *t : "-");
    }
    return v;
}

// The texts the scripted registers should yield: registers_from(0, 3) is "1000", "1001", "1002".
std::vector<std::string> registers_from(int first, int count)
{
    std::vector<std::string> v;
    for (int a = first; a < first + count; ++a)
        v.push_back(std::to_string(1000 + a));
    return v;
}

TEST(ModbusBlockReads, RefusedAndSilentBlocksSplitAndTheSplitsAreKept)
{
    struct row {
        const char* what;
        int tags;
        std::function<peer_does(const request&)> rule;
        int first_requests;   // in the first cycle
        int cuts;             // splits kept
        int second_requests;  // in the next cycle
        bool values;          // every tag has its value
    };
    // Row one: 64 registers are refused, then both halves of 32, and the four blocks of 16 are
    // answered: 7 requests and 3 cuts, leaving 4 requests for the next cycle. In the last row the
    // single register is silent too, so no cut is kept and both cycles send 2 requests.
    const row rows[] = {
        {"refuses more than 16 registers", 64,
         [](const request& r) { return r.quantity > 16 ? peer_does::refuse : peer_does::answer; },
         7, 3, 4, true},
        {"silent beyond one register, singles answered", 4,
         [](const request& r) { return r.quantity > 1 ? peer_does::ignore : peer_does::answer; },
         // 0-3 silent, 0 alone, 0-1 silent, 0 alone, 0, 1, 2-3 silent, 2 alone, 2, 3
         10, 3, 4, true},
        {"refuses every block: one request per tag, as without blocks", 4,
         [](const request& r) { return r.quantity > 1 ? peer_does::refuse : peer_does::answer; },
         // 0-3, 0-1 refused, 0, 1, 2-3 refused, 2, 3
         7, 3, 4, true},
        {"answers everything", 64, [](const request&) { return peer_does::answer; }, 1, 0, 1, true},
        {"answers nothing: nothing split", 4, [](const request&) { return peer_does::ignore; }, 2,
         0, 2, false},
    };
    for (const row& r : rows) {
        auto plc = plc_with_registers(r.tags);
        // Holds the cuts between the two cycles; a fresh one per row keeps one PLC's splits out of
        // the next.
        exchange_state st;
        scripted_plc peer(r.rule);
        cycle_reads reads;
        reads.reset(true, false);
        read_tcp_blocks(*plc, st, peer.gw, reads);
        const auto first = peer.seen.size();
        EXPECT_EQ(first, static_cast<std::size_t>(r.first_requests)) << r.what;
        EXPECT_EQ(st.block_cuts.count, r.cuts) << r.what;
        // The one row without values has 4 tags, hence the four dashes.
        if (r.values)
            EXPECT_EQ(values_of(*plc, reads), registers_from(0, r.tags)) << r.what;
        else
            EXPECT_EQ(values_of(*plc, reads), std::vector<std::string>(4, "-")) << r.what;
        // Same st, same peer: this cycle must start from the kept cuts, and the count checked
        // below must not grow any further.
        reads.reset(true, false);
        read_tcp_blocks(*plc, st, peer.gw, reads);
        EXPECT_EQ(peer.seen.size() - first, static_cast<std::size_t>(r.second_requests)) << r.what;
        EXPECT_EQ(st.block_cuts.count, r.cuts) << r.what;
    }
}

// Tags on even coils and alerts on odd ones interleave, so the four addresses form one run only
// when both kinds are due.
TEST(ModbusBlockReads, AlertsJoinTheTagsBlockWhenDue)
{
    auto plc = plc_with_registers(0);
    for (int a : {0, 2}) {  // coil tags at 0 and 2, alerts at 1 and 3
        auto t = create_tag_config();
        t->tag_id = "c" + std::to_string(a);
        t->data_format = "8bit_uint";
        t->read_function = 1;
        t->address = a;
        plc->tags[static_cast<std::size_t>(plc->tag_count++)] = std::move(t);
    }
    for (int a : {1, 3}) {
        auto al = create_alert_config();
        al->index = std::to_string(a);
        al->data_type = 1;
        al->address = a;
        plc->alarm_tags[static_cast<std::size_t>(plc->alarm_tag_count++)] = std::move(al);
    }
    scripted_plc peer([](const request&) { return peer_does::answer; });
    exchange_state st;
    cycle_reads reads;
    reads.reset(true, true);
    read_tcp_blocks(*plc, st, peer.gw, reads);
    // ASSERT, because the lines below index into the log.
    ASSERT_EQ(peer.seen.size(), 1u);
    EXPECT_EQ(peer.seen[0].address, 0);
    EXPECT_EQ(peer.seen[0].quantity, 4);
    // Coils are on at odd addresses, so the tags at 0 and 2 read false and the alerts at 1 and 3
    // read 1.
    EXPECT_EQ(values_of(*plc, reads), (std::vector<std::string>{"false", "false"}));
    EXPECT_EQ(reads.alert_bits[0], alert_bit{1});
    EXPECT_EQ(reads.alert_bits[1], alert_bit{1});
    // Alerts not due: the tags alone, a coil apart (block_gap 0: two requests).
    reads.reset(true, false);
    read_tcp_blocks(*plc, st, peer.gw, reads);
    // The log still holds the first cycle's request, so 3 means two new ones, at indices 1 and 2.
    ASSERT_EQ(peer.seen.size(), 3u);
    EXPECT_EQ(peer.seen[1].quantity, 1);
    EXPECT_EQ(peer.seen[2].address, 2);
    EXPECT_FALSE(reads.alert_done[0]);
}

// Register items are cut at two bytes per address: item 11 in a block from 10 starts at byte 2.
// Bit items are shifted down to bit 0: item 11 in a block from 4 takes bits 7 and 8, the top of
// 0x80 and the bottom of 0x01, giving 0x03.
TEST(ModbusBlockReads, ItemDataIsCutOutOfItsBlock)
{
    struct row {
        const char* what;
        modbus_block block;
        modbus_read_item item;
        std::vector<uint8_t> block_data;
        std::vector<uint8_t> want;
    };
    const row rows[] = {
        {"first register", {1, 3, 10, 3, 0, 1}, {1, 3, 10, 1}, {1, 2, 3, 4, 5, 6}, {1, 2}},
        {"two registers inside",
         {1, 3, 10, 3, 0, 1},
         {1, 3, 11, 2},
         {1, 2, 3, 4, 5, 6},
         {3, 4, 5, 6}},
        {"a bit in the second byte", {1, 1, 0, 16, 0, 1}, {1, 1, 9, 1}, {0x00, 0x02}, {0x01}},
        {"a bit off", {1, 2, 0, 16, 0, 1}, {1, 2, 8, 1}, {0xFF, 0xFE}, {0x00}},
        {"two bits across a byte", {1, 1, 4, 12, 0, 1}, {1, 1, 11, 2}, {0x80, 0x01}, {0x03}},
    };
    for (const row& r : rows) {
        std::array<uint8_t, 8> out{};
        const int n = item_data_of(r.block, r.item, r.block_data, out);
        // Comparing just the n bytes returned checks the length as well as the content.
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), r.want) << r.what;
    }
}

}  // namespace
