// The serial line on a pseudo-terminal pair: gathering a reply to the length the codecs
// expect (in pieces, already queued, trickling in), silent lines and partial replies that
// keep the full bound while sleeping instead of spinning, and the settle after a failed
// attempt that drops a reply still on its way.
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "gateway/ferrox/ferrox.h"
#include "gateway/modbus/modbus.h"
#include "gateway/polling/line_silence.h"
#include "gateway/polling/serial_line.h"
#include "tests/support/pty_pair.h"

namespace {

using std::chrono::milliseconds;

std::vector<uint8_t> pattern(std::size_t n, uint8_t first = 0x30)
{
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(first + i);
    return v;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& all, std::size_t from, std::size_t to)
{
    return {all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(to)};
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

// Until bytes written to the PLC end have crossed the pty pair; bounded.
void wait_until_readable(int fd)
{
    for (int i = 0; i < 200; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0)
            break;
    }
    std::this_thread::sleep_for(milliseconds(20));
}

constexpr serial_timing fast{1000, 1};  // 1 ms before the first read, 100 ms pauses

}  // namespace

// ---- Ferrox replies ----

TEST(SerialLineFerrox, GathersAReadReplyInPiecesToTheTypesLength)
{
    for (int type : {FERROX_MB, FERROX_MI, FERROX_ML, FERROX_MF, FERROX_DW}) {
        const auto expected = static_cast<std::size_t>(ferrox_read_reply_size(type));
        pty_pair pty;
        ASSERT_TRUE(pty.ok());
        const auto all = pattern(expected + 5);
        // The reply in three pieces; five extra bytes come far behind it and must not be
        // waited for.
        auto writer = send_pieces(pty.b, {{milliseconds(60), slice(all, 0, 10)},
                                          {milliseconds(60), slice(all, 10, 20)},
                                          {milliseconds(60), slice(all, 20, expected)},
                                          {milliseconds(800), slice(all, expected, expected + 5)}});
        std::array<uint8_t, FERROX_REPLY_SIZE> reply{};
        const int n = gather_serial_reply(pty.a, reply, fast, static_cast<int>(expected), false);
        writer.join();
        ASSERT_EQ(n, static_cast<int>(expected)) << "type " << type;
        EXPECT_TRUE(std::equal(all.begin(), all.begin() + n, reply.begin()));
    }
}

TEST(SerialLineFerrox, TypeWithoutAKnownReplyStopsAfterTheFirstRead)
{
    for (int type : {2, 4, 0}) {
        pty_pair pty;
        ASSERT_TRUE(pty.ok());
        const auto data = pattern(4);
        ASSERT_EQ(write(pty.b, data.data(), data.size()), 4);
        std::this_thread::sleep_for(milliseconds(50));
        std::array<uint8_t, FERROX_REPLY_SIZE> reply{};
        const double t0 = wall_seconds();
        // The initial wait lets the bytes arrive.
        EXPECT_EQ(gather_serial_reply(pty.a, reply, serial_timing{100000, 1},
                                      ferrox_read_reply_size(type), false),
                  4)
            << type;
        EXPECT_LT(wall_seconds() - t0, 0.5) << "no rounds after the first read";
    }
}

TEST(SerialLineFerrox, SilentLineReturnsZeroAfterTenSleepingRounds)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    std::array<uint8_t, FERROX_REPLY_SIZE> reply;
    reply.fill(0x77);
    const double wall0 = wall_seconds();
    const double cpu0 = thread_cpu_seconds();
    EXPECT_EQ(gather_serial_reply(pty.a, reply, serial_timing{20000, 1},
                                  ferrox_read_reply_size(FERROX_MI), false),
              0);
    const double cpu = thread_cpu_seconds() - cpu0;
    const double wall = wall_seconds() - wall0;
    EXPECT_EQ(reply[0], 0) << "the first byte is cleared";
    // 20 ms initial wait and ten pauses of 100 ms.
    EXPECT_GE(wall, 1.0);
    EXPECT_LT(wall, 3.0);
    EXPECT_LT(cpu, 0.05) << "the reader must sleep between rounds, not spin";
}

TEST(SerialLineFerrox, WriteReplyCompleteAtItsLength)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    const auto all = pattern(40);
    auto writer = send_pieces(pty.b, {{milliseconds(60), slice(all, 0, 15)},
                                      {milliseconds(60), slice(all, 15, 33)},
                                      {milliseconds(800), slice(all, 33, 40)}});
    std::array<uint8_t, FERROX_REPLY_SIZE> reply{};
    const int n = gather_serial_reply(pty.a, reply, fast, FERROX_WRITE_REPLY_SIZE, false);
    writer.join();
    EXPECT_EQ(n, 33) << "stops after the read that reaches 31 bytes or more";
    EXPECT_TRUE(std::equal(all.begin(), all.begin() + n, reply.begin()));

    // No wait and no pause on a silent line, also with a negative time-out (which must not
    // turn into a huge pause).
    for (serial_timing none : {serial_timing{0, 0}, serial_timing{0, -1}}) {
        pty_pair silent;
        ASSERT_TRUE(silent.ok());
        const double t0 = wall_seconds();
        EXPECT_EQ(gather_serial_reply(silent.a, reply, none, FERROX_WRITE_REPLY_SIZE, false), 0);
        EXPECT_LT(wall_seconds() - t0, 0.5) << "time-out " << none.timeout_s;
    }
}

TEST(SerialLineFerrox, NeverStoresMoreThanTheBuffer)
{
    struct row {
        std::size_t buffer;
        int expected;
    };
    // A reader with no known length stops after one read, one that expects more than the
    // buffer holds at the full buffer: both bounded by the buffer whatever arrives.
    for (auto r : {row{FERROX_REPLY_SIZE, ferrox_read_reply_size(2)},
                   row{20, ferrox_read_reply_size(FERROX_DW)}}) {
        pty_pair pty;
        ASSERT_TRUE(pty.ok());
        const auto flood = pattern(150);
        ASSERT_EQ(write(pty.b, flood.data(), flood.size()), 150);
        std::this_thread::sleep_for(milliseconds(50));
        std::vector<uint8_t> reply(r.buffer + 8, 0xEE);  // a guard behind the given span
        const int n = gather_serial_reply(pty.a, std::span(reply).first(r.buffer),
                                          serial_timing{1000, 0}, r.expected, false);
        EXPECT_GT(n, 0);
        EXPECT_LE(n, static_cast<int>(r.buffer));
        for (std::size_t i = r.buffer; i < reply.size(); ++i)
            EXPECT_EQ(reply[i], 0xEE) << "byte " << i << " behind the buffer was written";
        if (r.expected > static_cast<int>(r.buffer)) {
            EXPECT_EQ(n, static_cast<int>(r.buffer)) << "a full buffer ends the gathering";
        }
    }
    std::array<uint8_t, 4> none{};
    EXPECT_EQ(gather_serial_reply(-1, std::span(none).first(0), fast, 31, false), 0);
}

TEST(SerialLineFerrox, ReplyAlreadyThereIsReturnedWithoutWaiting)
{
    struct row {
        const char* what;
        int expected;
    };
    const row rows[] = {{"MB read", ferrox_read_reply_size(FERROX_MB)},
                        {"MF read", ferrox_read_reply_size(FERROX_MF)},
                        {"write reply", FERROX_WRITE_REPLY_SIZE}};
    for (const auto& r : rows) {
        pty_pair pty;
        ASSERT_TRUE(pty.ok());
        const auto all = pattern(static_cast<std::size_t>(r.expected));
        ASSERT_EQ(write(pty.b, all.data(), all.size()), static_cast<ssize_t>(all.size()));
        wait_until_readable(pty.a);
        std::array<uint8_t, FERROX_REPLY_SIZE> reply{};
        const double t0 = wall_seconds();
        // A second of initial wait and of pause: a fixed sleep could not stay below it.
        const int n =
            gather_serial_reply(pty.a, reply, serial_timing{1000000, 10}, r.expected, false);
        const double wall = wall_seconds() - t0;
        EXPECT_EQ(n, r.expected) << r.what;
        EXPECT_TRUE(std::equal(all.begin(), all.end(), reply.begin())) << r.what;
        EXPECT_LT(wall, 0.5) << r.what << ": returned only after a fixed wait";
    }
}

TEST(SerialLineFerrox, ReplyTricklingInByteByByteIsGatheredWhole)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    const auto all = pattern(static_cast<std::size_t>(ferrox_read_reply_size(FERROX_MI)));
    // More pieces than the reader has rounds: only waits that end on the whole reply, not
    // on any byte, gather it.
    std::vector<piece> pieces;
    for (uint8_t b : all)
        pieces.push_back({milliseconds(4), {b}});
    auto writer = send_pieces(pty.b, pieces);
    std::array<uint8_t, FERROX_REPLY_SIZE> reply{};
    const double t0 = wall_seconds();
    const int n = gather_serial_reply(pty.a, reply, serial_timing{1000, 10},  // 1 s pauses
                                      ferrox_read_reply_size(FERROX_MI), false);
    const double wall = wall_seconds() - t0;
    writer.join();
    ASSERT_EQ(n, 29);
    EXPECT_TRUE(std::equal(all.begin(), all.end(), reply.begin()));
    // The last byte comes after about 120 ms; one fixed pause alone would be a second.
    EXPECT_LT(wall, 0.8);
}

TEST(SerialLineFerrox, IncompleteReplyKeepsTheFullBoundWithoutSpinning)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    const auto part = pattern(10);
    ASSERT_EQ(write(pty.b, part.data(), part.size()), 10);
    std::array<uint8_t, FERROX_REPLY_SIZE> reply{};
    const double wall0 = wall_seconds();
    const double cpu0 = thread_cpu_seconds();
    EXPECT_EQ(gather_serial_reply(pty.a, reply, fast, ferrox_read_reply_size(FERROX_MI), false),
              10);
    const double cpu = thread_cpu_seconds() - cpu0;
    const double wall = wall_seconds() - wall0;
    // Nine or ten pauses of 100 ms wait for the rest that never comes.
    EXPECT_GE(wall, 0.9);
    EXPECT_LT(wall, 3.0);
    EXPECT_LT(cpu, 0.05) << "waiting for the rest of a reply must not spin";
}

// ---- Modbus RTU replies ----

namespace {

// Sends the expected reply in two pieces, then five extra bytes much later that the reader
// must not wait for.
std::thread reply_then_noise(int fd, std::size_t expected)
{
    return std::thread([fd, expected] {
        const auto bytes = pattern(expected + 5, 0x40);
        std::this_thread::sleep_for(milliseconds(30));
        ASSERT_EQ(write(fd, bytes.data(), expected - 2), static_cast<ssize_t>(expected - 2));
        std::this_thread::sleep_for(milliseconds(150));
        ASSERT_EQ(write(fd, bytes.data() + expected - 2, 2), 2);
        // Far behind the round that completes the reply, even on a loaded machine.
        std::this_thread::sleep_for(milliseconds(800));
        ASSERT_EQ(write(fd, bytes.data() + expected, 5), 5);
    });
}

}  // namespace

TEST(SerialLineModbus, ReadReplyGatheredToTheFormatsLength)
{
    for (const char* format : {"32bit_float1234", "32bit_uint3412", "8bit_uint", "8bit_int",
                               "16bit_int_hi_first", "16bit_uint_low_first"}) {
        const int expected = modbus_read_reply_size(format);
        pty_pair pty;
        ASSERT_TRUE(pty.ok());
        auto sender = reply_then_noise(pty.b, static_cast<std::size_t>(expected));
        std::array<uint8_t, MODBUS_RTU_REPLY_SIZE> reply{};
        const int n = gather_serial_reply(pty.a, reply, fast, expected, false);
        sender.join();
        ASSERT_EQ(n, expected) << format;
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(reply[static_cast<std::size_t>(i)], 0x40 + i);
    }
}

TEST(SerialLineModbus, WholeReplyInPiecesIsGatheredAndPassesItsCheck)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    std::vector<uint8_t> frame = {0x01, 0x03, 0x04, 0x41, 0x20, 0x00, 0x00, 0x00, 0x00};
    append_modbus_crc(frame, 7);
    auto sender = send_pieces(pty.b, {{milliseconds(60), slice(frame, 0, 3)},
                                      {milliseconds(60), slice(frame, 3, 6)},
                                      {milliseconds(60), slice(frame, 6, 9)}});
    std::array<uint8_t, MODBUS_RTU_REPLY_SIZE> reply{};
    const int n =
        gather_serial_reply(pty.a, reply, fast, modbus_read_reply_size("32bit_float1234"), false);
    sender.join();
    ASSERT_EQ(n, 9);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), reply.begin()));
    EXPECT_TRUE(modbus_rtu_response_is_valid(reply, n));
}

TEST(SerialLineModbus, NoFormatStopsAfterTheFirstRead)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    std::array<uint8_t, MODBUS_RTU_REPLY_SIZE> reply{};
    const double t0 = wall_seconds();
    EXPECT_EQ(gather_serial_reply(pty.a, reply, fast, modbus_read_reply_size(std::nullopt), false),
              0);
    EXPECT_LT(wall_seconds() - t0, 0.5);
}

TEST(SerialLineModbus, SilentLineSleepsTenRoundsAndReturnsZero)
{
    struct row {
        const char* what;
        int expected;
        bool log_done;
    };
    const row rows[] = {{"read reply", modbus_read_reply_size("8bit_int"), false},
                        {"write reply", MODBUS_WRITE_REPLY_SIZE, true}};
    for (const auto& r : rows) {
        pty_pair pty;
        ASSERT_TRUE(pty.ok());
        std::array<uint8_t, MODBUS_RTU_REPLY_SIZE> reply;
        reply.fill(0x55);
        const double wall0 = wall_seconds();
        const double cpu0 = thread_cpu_seconds();
        EXPECT_EQ(
            gather_serial_reply(pty.a, reply, serial_timing{10000, 1}, r.expected, r.log_done), 0)
            << r.what;
        const double cpu = thread_cpu_seconds() - cpu0;
        const double wall = wall_seconds() - wall0;
        EXPECT_EQ(reply[0], 0) << r.what;
        EXPECT_GE(wall, 1.0) << r.what;
        EXPECT_LT(wall, 3.0) << r.what;
        EXPECT_LT(cpu, 0.05) << r.what << ": the reader must sleep, not spin";
    }
}

TEST(SerialLineModbus, WriteReplyCompleteAtItsLength)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    const std::vector<uint8_t> echo = {0x01, 0x06, 0x00, 0x01, 0x03, 0xE8, 0xD8, 0xB4};
    auto sender = send_pieces(pty.b, {{milliseconds(40), slice(echo, 0, 5)},
                                      {milliseconds(150), slice(echo, 5, 8)},
                                      {milliseconds(250), slice(echo, 0, 4)}});  // late noise
    std::array<uint8_t, MODBUS_RTU_REPLY_SIZE> reply{};
    const int n = gather_serial_reply(pty.a, reply, fast, MODBUS_WRITE_REPLY_SIZE, true);
    sender.join();
    ASSERT_EQ(n, 8);
    EXPECT_TRUE(std::equal(echo.begin(), echo.end(), reply.begin()));
    EXPECT_TRUE(modbus_rtu_response_is_valid(reply, n));
}

TEST(SerialLineModbus, ReplyAlreadyThereIsReturnedWithoutWaiting)
{
    for (const char* format : {"32bit_float1234", "8bit_uint", "16bit_int_hi_first"}) {
        const int expected = modbus_read_reply_size(format);
        pty_pair pty;
        ASSERT_TRUE(pty.ok());
        const auto bytes = pattern(static_cast<std::size_t>(expected), 0x20);
        ASSERT_EQ(write(pty.b, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        wait_until_readable(pty.a);
        std::array<uint8_t, MODBUS_RTU_REPLY_SIZE> reply{};
        const double t0 = wall_seconds();
        // A second of initial wait and of pause: a fixed sleep could not stay below it.
        EXPECT_EQ(gather_serial_reply(pty.a, reply, serial_timing{1000000, 10}, expected, false),
                  expected)
            << format;
        EXPECT_LT(wall_seconds() - t0, 0.5) << format << ": returned only after a fixed wait";
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), reply.begin())) << format;
    }
}

// ---- Settling the line after a failed attempt ----

TEST(SerialLineSettle, QuietLineReturnsAtOnce)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    const double t0 = wall_seconds();
    EXPECT_EQ(settle_serial_line(pty.a), 0);
    EXPECT_LT(wall_seconds() - t0, 0.5) << "one quiet moment is enough";
}

TEST(SerialLineSettle, ReplyStillOnItsWayIsDroppedWhole)
{
    // What a reader that gave up leaves behind: part of a reply queued, the rest arriving in
    // pieces with gaps shorter than a quiet moment.
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    const auto late = pattern(31);
    ASSERT_EQ(write(pty.b, late.data(), 10), 10);
    wait_until_readable(pty.a);
    auto writer = send_pieces(
        pty.b, {{milliseconds(30), slice(late, 10, 20)}, {milliseconds(30), slice(late, 20, 31)}});
    EXPECT_EQ(settle_serial_line(pty.a), 31);
    writer.join();
    // Nothing of it is left for the next request's reader.
    std::this_thread::sleep_for(milliseconds(20));
    std::array<uint8_t, 64> rest{};
    EXPECT_LE(read(pty.a, rest.data(), rest.size()), 0);
}

TEST(SerialLineSettle, LineThatNeverGoesQuietIsGivenUpOnWithinItsBound)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        const uint8_t b = 0x55;
        for (int i = 0; i < 500 && !stop; ++i) {  // at most 10 s
            if (write(pty.b, &b, 1) != 1)
                return;
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    wait_until_readable(pty.a);
    const double t0 = wall_seconds();
    const int dropped = settle_serial_line(pty.a);
    const double wall = wall_seconds() - t0;
    stop = true;
    noise.join();
    EXPECT_GT(dropped, 10);
    EXPECT_GE(wall, 0.9);
    EXPECT_LT(wall, 2.0) << "the settle must end although bytes keep coming";
}

TEST(LineSilence, ThreeAndAHalfCharactersOfAtLeastElevenBits)
{
    struct row {
        int64_t baud;
        int bits;
        int64_t silence_ns;
        int64_t char_ns;
    };
    const row rows[] = {
        {9600, 10, 4010417, 1145834},   // 8N1 counts as 11 bits
        {9600, 11, 4010417, 1145834},   // 8E1
        {9600, 12, 4375000, 1250000},   // 8E2
        {2400, 11, 16041667, 4583334},  // slow lines wait longer
        {19200, 11, 2005209, 572917},   // the last speed of the rule
        {38400, 11, 1750000, 286459},   // above 19200: 1.75 ms
        {115200, 11, 1750000, 95487},
    };
    for (const row& r : rows) {
        const rtu_line_timing t = rtu_line_timing_of(r.baud, r.bits);
        EXPECT_EQ(t.silence_ns, r.silence_ns) << r.baud << " " << r.bits;
        EXPECT_EQ(t.char_ns, r.char_ns) << r.baud << " " << r.bits;
    }
}

TEST(LineSilence, ARequestWaitsForTheSilenceAfterTheLastFrameOfItsLine)
{
    const int64_t silence = 4000000;
    wait_for_silence("silence-test-none", silence);  // nothing on the line yet: no wait
    const int64_t end = monotonic_ns();
    note_frame_end("silence-test", end);
    note_frame_end("silence-test", end - 3000000);  // an earlier end does not count
    wait_for_silence("silence-test", silence);
    const int64_t waited = monotonic_ns() - end;
    EXPECT_GE(waited, silence);
    EXPECT_LT(waited, silence + 50000000);  // bounded: not a wait of another line's
    const int64_t before = monotonic_ns();
    wait_for_silence("silence-test", silence);  // already silent long enough
    EXPECT_LT(monotonic_ns() - before, 1000000);
}
