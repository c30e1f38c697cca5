// The ferrox serial reply readers on a pseudo-terminal pair: replies in pieces, silent lines,
// and sleeping between rounds instead of spinning.
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "gateway/ferrox/ferrox.h"
#include "gateway/ferrox/tests/pty_pair.h"

namespace {

using std::chrono::milliseconds;

std::vector<uint8_t> pattern(std::size_t n)
{
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(0x30 + i);
    return v;
}

struct piece {
    milliseconds pause;  // before the piece is written
    std::vector<uint8_t> bytes;
};

// Writes the pieces to the PLC end, each after its pause.
std::thread send_pieces(int fd, std::vector<piece> pieces)
{
    return std::thread([fd, pieces = std::move(pieces)] {
        for (const auto& p : pieces) {
            std::this_thread::sleep_for(p.pause);
            ASSERT_EQ(write(fd, p.bytes.data(), p.bytes.size()),
                      static_cast<ssize_t>(p.bytes.size()));
        }
    });
}

std::unique_ptr<plc_config> plc_timing(int timeout_s, int wait_us)
{
    auto plc = std::make_unique<plc_config>();
    plc->timeout = timeout_s;
    plc->serial_response_wait = wait_us;
    return plc;
}

}  // namespace

TEST(FerroxSerialReader, GathersAReplyInPiecesToTheTypesLength)
{
    struct row {
        int type;
        std::size_t expected;
    };
    for (auto r : {row{FERROX_MB, 28}, row{FERROX_MI, 29}, row{FERROX_ML, 31}, row{FERROX_MF, 31},
                   row{FERROX_DW, 31}}) {
        pty_pair pty;
        ASSERT_TRUE(pty.ok());
        const auto all = pattern(r.expected + 5);
        // The reply in three pieces; five extra bytes come far behind it and must not be
        // waited for.
        const auto at = [&](std::size_t from, std::size_t to) {
            return std::vector<uint8_t>(all.begin() + static_cast<long>(from),
                                        all.begin() + static_cast<long>(to));
        };
        auto plc = plc_timing(1, 1000);
        auto writer = send_pieces(pty.b, {{milliseconds(60), at(0, 10)},
                                          {milliseconds(60), at(10, 20)},
                                          {milliseconds(60), at(20, r.expected)},
                                          {milliseconds(800), at(r.expected, r.expected + 5)}});
        std::array<uint8_t, 100> reply{};
        const int n = read_plc_response(pty.a, reply, *plc, r.type);
        writer.join();
        ASSERT_EQ(n, static_cast<int>(r.expected)) << "type " << r.type;
        EXPECT_TRUE(std::equal(all.begin(), all.begin() + n, reply.begin()));
    }
}

TEST(FerroxSerialReader, UnknownTypeStopsAfterTheFirstRead)
{
    for (int type : {2, 4, 0}) {
        pty_pair pty;
        ASSERT_TRUE(pty.ok());
        const auto data = pattern(4);
        ASSERT_EQ(write(pty.b, data.data(), data.size()), 4);
        std::this_thread::sleep_for(milliseconds(50));
        auto plc = plc_timing(1, 100000);  // the initial wait lets the bytes arrive
        std::array<uint8_t, 100> reply{};
        const double t0 = wall_seconds();
        EXPECT_EQ(read_plc_response(pty.a, reply, *plc, type), 4);
        EXPECT_LT(wall_seconds() - t0, 0.5) << "no rounds after the first read";
    }
}

TEST(FerroxSerialReader, SilentLineReturnsZeroAfterTenSleepingRounds)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    auto plc = plc_timing(1, 20000);
    std::array<uint8_t, 100> reply;
    reply.fill(0x77);
    const double wall0 = wall_seconds();
    const double cpu0 = thread_cpu_seconds();
    EXPECT_EQ(read_plc_response(pty.a, reply, *plc, FERROX_MI), 0);
    const double cpu = thread_cpu_seconds() - cpu0;
    const double wall = wall_seconds() - wall0;
    EXPECT_EQ(reply[0], 0) << "the first byte is cleared";
    // 20 ms initial wait and ten pauses of 100 ms.
    EXPECT_GE(wall, 1.0);
    EXPECT_LT(wall, 3.0);
    EXPECT_LT(cpu, 0.05) << "the reader must sleep between rounds, not spin";
}

TEST(FerroxSerialReader, WriteReplyCompleteAtThirtyOneBytes)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    const auto all = pattern(40);
    auto plc = plc_timing(1, 1000);
    auto writer = send_pieces(pty.b, {{milliseconds(60), {all.begin(), all.begin() + 15}},
                                      {milliseconds(60), {all.begin() + 15, all.begin() + 33}},
                                      {milliseconds(800), {all.begin() + 33, all.end()}}});
    std::array<uint8_t, 100> reply{};
    const int n = read_plc_write_response(pty.a, reply, *plc);
    writer.join();
    EXPECT_EQ(n, 33) << "stops after the read that reaches 31 bytes or more";
    EXPECT_TRUE(std::equal(all.begin(), all.begin() + n, reply.begin()));

    pty_pair silent;
    ASSERT_TRUE(silent.ok());
    auto fast = plc_timing(0, 0);
    EXPECT_EQ(read_plc_write_response(silent.a, reply, *fast), 0);
}

TEST(FerroxSerialReader, NeverStoresMoreThanTheBuffer)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    const auto flood = pattern(150);
    ASSERT_EQ(write(pty.b, flood.data(), flood.size()), 150);
    std::this_thread::sleep_for(milliseconds(50));
    auto plc = plc_timing(0, 1000);
    std::array<uint8_t, 100> reply{};
    // The write-reply reader stops at 31, the read reader for type 2 after one read: both
    // bounded by the 100-byte buffer whatever arrives.
    const int n = read_plc_response(pty.a, reply, *plc, 2);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 100);
}

TEST(FerroxSerialReader, ReplyAlreadyThereIsReturnedWithoutWaiting)
{
    struct row {
        const char* what;
        std::size_t length;
        int (*read)(int, std::span<uint8_t, 100>, const plc_config&);
    };
    const row rows[] = {
        {"MB read", 28,
         [](int fd, std::span<uint8_t, 100> b, const plc_config& p) {
             return read_plc_response(fd, b, p, FERROX_MB);
         }},
        {"MF read", 31,
         [](int fd, std::span<uint8_t, 100> b, const plc_config& p) {
             return read_plc_response(fd, b, p, FERROX_MF);
         }},
        {"write reply", 31, [](int fd, std::span<uint8_t, 100> b, const plc_config& p) {
             return read_plc_write_response(fd, b, p);
         }}};
    for (const auto& r : rows) {
        pty_pair pty;
        ASSERT_TRUE(pty.ok());
        const auto all = pattern(r.length);
        ASSERT_EQ(write(pty.b, all.data(), all.size()), static_cast<ssize_t>(all.size()));
        // Until the bytes have crossed the pty pair; bounded.
        for (int i = 0; i < 200; ++i) {
            pollfd p{pty.a, POLLIN, 0};
            if (poll(&p, 1, 10) > 0)
                break;
        }
        std::this_thread::sleep_for(milliseconds(20));
        // A second of initial wait and of pause: a fixed sleep could not stay below it.
        auto plc = plc_timing(10, 1000000);
        std::array<uint8_t, 100> reply{};
        const double t0 = wall_seconds();
        const int n = r.read(pty.a, reply, *plc);
        const double wall = wall_seconds() - t0;
        EXPECT_EQ(n, static_cast<int>(r.length)) << r.what;
        EXPECT_TRUE(std::equal(all.begin(), all.end(), reply.begin())) << r.what;
        EXPECT_LT(wall, 0.5) << r.what << ": returned only after a fixed wait";
    }
}

TEST(FerroxSerialReader, ReplyTricklingInByteByByteIsGatheredWhole)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    const auto all = pattern(29);
    // More pieces than the reader has rounds: only waits that end on the whole reply, not
    // on any byte, gather it.
    std::vector<piece> pieces;
    for (std::size_t i = 0; i < all.size(); ++i)
        pieces.push_back({milliseconds(4), {all[i]}});
    auto writer = send_pieces(pty.b, pieces);
    auto plc = plc_timing(10, 1000);  // 1 s pauses
    std::array<uint8_t, 100> reply{};
    const double t0 = wall_seconds();
    const int n = read_plc_response(pty.a, reply, *plc, FERROX_MI);
    const double wall = wall_seconds() - t0;
    writer.join();
    ASSERT_EQ(n, 29);
    EXPECT_TRUE(std::equal(all.begin(), all.end(), reply.begin()));
    // The last byte comes after about 120 ms; one fixed pause alone would be a second.
    EXPECT_LT(wall, 0.8);
}

TEST(FerroxSerialReader, IncompleteReplyKeepsTheFullBoundWithoutSpinning)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    const auto part = pattern(10);
    ASSERT_EQ(write(pty.b, part.data(), part.size()), 10);
    auto plc = plc_timing(1, 1000);
    std::array<uint8_t, 100> reply{};
    const double wall0 = wall_seconds();
    const double cpu0 = thread_cpu_seconds();
    EXPECT_EQ(read_plc_response(pty.a, reply, *plc, FERROX_MI), 10);
    const double cpu = thread_cpu_seconds() - cpu0;
    const double wall = wall_seconds() - wall0;
    // Nine or ten pauses of 100 ms wait for the rest that never comes.
    EXPECT_GE(wall, 0.9);
    EXPECT_LT(wall, 3.0);
    EXPECT_LT(cpu, 0.05) << "waiting for the rest of a reply must not spin";
}
