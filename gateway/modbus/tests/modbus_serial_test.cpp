// The Modbus RTU reply readers on a pseudo-terminal pair: the expected length by data format,
// replies in pieces, silent lines, and sleeping between rounds.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "gateway/ferrox/tests/pty_pair.h"
#include "gateway/modbus/modbus.h"

namespace {

using std::chrono::milliseconds;

// Sets only the two timing fields the tests vary, the timeout in seconds and the wait in
// microseconds.
std::unique_ptr<plc_config> plc_timing(int timeout_s, int wait_us)
{
    auto plc = std::make_unique<plc_config>();
    plc->timeout = timeout_s;
    plc->serial_response_wait = wait_us;
    return plc;
}

// Sends the expected reply in two pieces, then five extra bytes much later that the reader
// must not wait for.
std::thread reply_then_noise(int fd, std::size_t expected)
{
    // For 9 expected bytes it sends 7 after about 30 ms, 2 more at 180 ms and the noise at 980 ms.
    // Each byte is 0x40 plus its position, so a lost or shifted byte shows. The caller must join
    // the thread and keep fd open until then. A failed ASSERT in here ends only this thread's
    // function, not the test.
    return std::thread([fd, expected] {
        std::vector<uint8_t> bytes(expected + 5);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(0x40 + i);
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

TEST(ModbusSerialReader, ExpectedLengthByDataFormat)
{
    struct row {
        const char* format;
        int expected;
    };
    // The lengths are three leading bytes, the data and two CRC bytes: 3 + 4 + 2 = 9, 3 + 1 + 2 =
    // 6 and 3 + 2 + 2 = 7. The bytes sent are no real Modbus frame, so the reader has to go by the
    // format's length alone.
    for (auto r :
         {row{"32bit_float1234", 9}, row{"32bit_uint3412", 9}, row{"8bit_uint", 6},
          row{"8bit_int", 6}, row{"16bit_int_hi_first", 7}, row{"16bit_uint_low_first", 7}}) {
        pty_pair pty;
        ASSERT_TRUE(pty.ok());
        auto plc = plc_timing(1, 1000);
        auto sender = reply_then_noise(pty.b, static_cast<std::size_t>(r.expected));
        std::array<uint8_t, 100> reply{};
        const int n = read_modbus_plc_response(pty.a, reply, *plc, r.format);
        // Joined before the assertion: leaving the test with a joinable thread would terminate the
        // program.
        sender.join();
        ASSERT_EQ(n, r.expected) << r.format;
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(reply[static_cast<std::size_t>(i)], 0x40 + i);
    }
}

TEST(ModbusSerialReader, WholeReplyInPiecesIsGathered)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    const std::vector<uint8_t> reply_bytes = {0x01, 0x03, 0x04, 0x41, 0x20, 0x00, 0x00, 0xEE, 0x3F};
    std::thread sender([&] {
        // Three pieces of three bytes, 60 ms apart, so the first one ends before any register
        // data.
        for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{6}}) {
            std::this_thread::sleep_for(milliseconds(60));
            ASSERT_EQ(write(pty.b, reply_bytes.data() + cut, 3), 3);
        }
    });
    auto plc = plc_timing(1, 1000);
    std::array<uint8_t, 100> reply{};
    const int n = read_modbus_plc_response(pty.a, reply, *plc, "32bit_float1234");
    sender.join();
    ASSERT_EQ(n, 9);
    EXPECT_TRUE(std::equal(reply_bytes.begin(), reply_bytes.end(), reply.begin()));
}

TEST(ModbusSerialReader, NoFormatStopsAfterTheFirstRead)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    auto plc = plc_timing(1, 1000);
    std::array<uint8_t, 100> reply{};
    const double t0 = wall_seconds();
    // Without a format there is no length to wait for, so a silent line returns 0 well before the
    // 1 s timeout.
    EXPECT_EQ(read_modbus_plc_response(pty.a, reply, *plc, std::nullopt), 0);
    EXPECT_LT(wall_seconds() - t0, 0.5);
}

TEST(ModbusSerialReader, SilentLineSleepsTenRoundsAndReturnsZero)
{
    // Lambdas without captures convert to this plain function pointer, so both readers go through
    // the same checks. The first lambda fixes the data format.
    struct reader {
        const char* what;
        int (*read)(int, std::span<uint8_t, 100>, const plc_config&);
    };
    const reader readers[] = {
        {"read reply",
         [](int fd, std::span<uint8_t, 100> b, const plc_config& p) {
             return read_modbus_plc_response(fd, b, p, "8bit_int");
         }},
        {"write reply", [](int fd, std::span<uint8_t, 100> b,
                           const plc_config& p) { return read_modbus_write_response(fd, b, p); }},
    };
    for (const auto& r : readers) {
        pty_pair pty;
        ASSERT_TRUE(pty.ok());
        auto plc = plc_timing(1, 10000);
        std::array<uint8_t, 100> reply;
        // Filled with a nonzero value so that the check for reply[0] being 0 proves the reader
        // clears the buffer even when nothing arrives.
        reply.fill(0x55);
        const double wall0 = wall_seconds();
        // The reader runs in this thread, so its CPU time shows whether it slept. The limit of
        // 0.05 s is at most 5 % of the second or more it has to wait.
        const double cpu0 = thread_cpu_seconds();
        EXPECT_EQ(r.read(pty.a, reply, *plc), 0) << r.what;
        const double cpu = thread_cpu_seconds() - cpu0;
        const double wall = wall_seconds() - wall0;
        EXPECT_EQ(reply[0], 0) << r.what;
        // The lower bound is the configured timeout of 1 s; the upper one leaves room for a loaded
        // machine.
        EXPECT_GE(wall, 1.0) << r.what;
        EXPECT_LT(wall, 3.0) << r.what;
        EXPECT_LT(cpu, 0.05) << r.what << ": the reader must sleep, not spin";
    }
}

TEST(ModbusSerialReader, WriteReplyCompleteAtEightBytes)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    // A single register write, function 6, putting 0x03E8 = 1000 into register 1. The validity
    // check at the end covers its CRC.
    const std::vector<uint8_t> echo = {0x01, 0x06, 0x00, 0x01, 0x03, 0xE8, 0xD8, 0xB4};
    // Five bytes at about 40 ms, the remaining three at 190 ms and the noise at 440 ms. A reader
    // that kept waiting would return 12 instead of 8.
    std::thread sender([&] {
        std::this_thread::sleep_for(milliseconds(40));
        ASSERT_EQ(write(pty.b, echo.data(), 5), 5);
        std::this_thread::sleep_for(milliseconds(150));
        ASSERT_EQ(write(pty.b, echo.data() + 5, 3), 3);
        std::this_thread::sleep_for(milliseconds(250));
        ASSERT_EQ(write(pty.b, echo.data(), 4), 4);  // late noise, not waited for
    });
    auto plc = plc_timing(1, 1000);
    std::array<uint8_t, 100> reply{};
    const int n = read_modbus_write_response(pty.a, reply, *plc);
    sender.join();
    ASSERT_EQ(n, 8);
    EXPECT_TRUE(std::equal(echo.begin(), echo.end(), reply.begin()));
    EXPECT_TRUE(modbus_rtu_response_is_valid(reply, n));
}

TEST(ModbusSerialReader, ReplyAlreadyThereIsReturnedWithoutWaiting)
{
    struct row {
        const char* format;
        std::size_t expected;
    };
    for (auto r : {row{"32bit_float1234", 9}, row{"8bit_uint", 6}, row{"16bit_int_hi_first", 7}}) {
        pty_pair pty;
        ASSERT_TRUE(pty.ok());
        std::vector<uint8_t> bytes(r.expected);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(0x20 + i);
        // Written before the reader starts, and the pause below lets the bytes reach the other
        // end, so the first look at the line can find the whole reply.
        ASSERT_EQ(write(pty.b, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        std::this_thread::sleep_for(milliseconds(50));
        // A second of initial wait and of pause: a fixed sleep could not stay below it.
        auto plc = plc_timing(10, 1000000);
        std::array<uint8_t, 100> reply{};
        const double t0 = wall_seconds();
        EXPECT_EQ(read_modbus_plc_response(pty.a, reply, *plc, r.format),
                  static_cast<int>(r.expected))
            << r.format;
        // Half of the configured 1000000 microseconds, so even one full wait would fail the test.
        EXPECT_LT(wall_seconds() - t0, 0.5) << r.format << ": returned only after a fixed wait";
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), reply.begin())) << r.format;
    }
}
