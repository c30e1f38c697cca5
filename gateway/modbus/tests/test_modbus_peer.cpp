// libmodbus as an independent peer: a libmodbus server (TCP on 127.0.0.1, RTU on a socat pty
// pair) answers the requests our builders make, its CRC and framing accept ours, and our
// decoders agree with libmodbus's own byte-order helpers on the same registers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "gateway/modbus/modbus.h"
#include "tests/support/hex_text.h"
#include "tests/support/pty_pair.h"

namespace {

// Size of each of the four tables. The addresses used below must stay under it, including the
// second register of a 32-bit value; the highest in use is 31.
constexpr int REGS = 64;
constexpr double SERVER_LIFETIME_S = 30.0;  // upper bound of one server's loop

// A libmodbus server answering from its own mapping in a thread until stopped.
struct peer {
    // Created by the derived constructors and released by this base. It stays null if none was
    // made, and the destructor checks for that.
    modbus_t* ctx = nullptr;
    // Shared by the test thread and the server thread without a lock. Tests fill it before they
    // send a request and look at it after the reply, and must keep to that order.
    modbus_mapping_t* map = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};

    // The arguments are the counts of coils, discrete inputs, holding registers and input
    // registers. libmodbus zeroes the tables, so entries a test leaves alone read as 0 or false.
    peer() { map = modbus_mapping_new(REGS, REGS, REGS, REGS); }

    void serve()
    {
        // Waits at most 100 ms for a request. Without this limit modbus_receive could block for
        // good, the loop would not see the stop flag and the join in the destructor would hang.
        modbus_set_indication_timeout(ctx, 0, 100000);
        // The TCP limit is the larger of libmodbus's two frame limits, so one buffer serves both
        // transports.
        std::array<uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> query{};
        const double end = wall_seconds() + SERVER_LIFETIME_S;
        while (!stop && wall_seconds() < end) {
            const int rc = modbus_receive(ctx, query.data());
            // A result of 0 means a request libmodbus ignores, such as one for another unit, and
            // the loop just waits again. Timeouts and damaged frames keep the server running too.
            // Other errors, such as the client closing its connection, end the loop.
            if (rc > 0)
                modbus_reply(ctx, query.data(), rc, map);
            else if (rc < 0 && errno != ETIMEDOUT && errno != EMBBADCRC && errno != EMBBADDATA)
                break;
        }
    }

    ~peer()
    {
        // The order matters: the thread uses both the context and the mapping, so it must be told
        // to stop and be joined before either is freed.
        stop = true;
        if (thread.joinable())
            thread.join();
        if (ctx) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
        modbus_mapping_free(map);
    }
};

struct tcp_peer : peer {
    int listen_fd = -1;
    int client = -1;

    tcp_peer()
    {
        ctx = modbus_new_tcp("127.0.0.1", 0);  // port 0: the kernel picks a free one
        // Listening starts before the client connects, so the kernel can queue the connection and
        // it makes no difference whether the thread has reached its accept yet.
        listen_fd = modbus_tcp_listen(ctx, 1);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // Fetches the address with the port the kernel chose. The client connects to this same
        // structure.
        getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
        thread = std::thread([this] {
            // Bounds the wait for a client to 5 seconds. If the connection never comes, the thread
            // ends by itself instead of sitting in accept and blocking the join.
            pollfd p{listen_fd, POLLIN, 0};
            if (poll(&p, 1, 5000) == 1 && modbus_tcp_accept(ctx, &listen_fd) >= 0)
                serve();
        });
        client = socket(AF_INET, SOCK_STREAM, 0);
        // After 2 seconds without a reply recv returns -1, so an unanswered request becomes a
        // failed length check and not a hanging test.
        timeval tv{2, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~tcp_peer()
    {
        if (client >= 0)
            close(client);
        if (listen_fd >= 0)
            close(listen_fd);
    }

    // One request, one read of the reply, as the TCP pollers do.
    long exchange(std::span<const uint8_t> request, std::span<uint8_t> reply)
    {
        // Tests reuse one reply array for several requests. Clearing it keeps bytes of an earlier
        // answer from passing as part of this one.
        std::fill(reply.begin(), reply.end(), 0);
        if (send(client, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
            return -1;
        // Returns what one read delivers: the byte count, 0 once the server has closed the
        // connection, or -1 on an error or timeout. A reply split over several reads would show up
        // as too short.
        return recv(client, reply.data(), reply.size(), 0);
    }
};

struct rtu_peer : peer {
    pty_pair pty{false};

    rtu_peer()
    {
        // libmodbus opens the b end of the pair at 19200 baud with no parity, 8 data bits and 1
        // stop bit, while exchange uses the a end.
        ctx = modbus_new_rtu(pty.b_path.c_str(), 19200, 'N', 8, 1);
        // Must match the unit in the requests. An RTU server stays silent on frames for another
        // unit, so a mismatch would look like a timeout.
        modbus_set_slave(ctx, 1);
        // On failure no thread is started. ok() takes the joinable thread as the sign of success,
        // so the test stops there with a clear failure.
        if (modbus_connect(ctx) != 0)
            return;
        thread = std::thread([this] { serve(); });
    }

    bool ok() const { return pty.gateway_end_ok() && thread.joinable(); }

    // Sends a request and gathers its reply until `expected` bytes are in (bounded). Reads
    // into the whole buffer, so bytes beyond the expected reply would show in the count.
    int exchange(std::span<const uint8_t> request, std::span<uint8_t> reply, int expected)
    {
        std::fill(reply.begin(), reply.end(), 0);
        if (write(pty.a, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            return -1;
        std::size_t have = 0;
        // If the reply stays incomplete for 3 seconds, the count so far is returned and the
        // caller's size check fails.
        const double end = wall_seconds() + 3.0;
        while (have < static_cast<std::size_t>(expected) && wall_seconds() < end) {
            pollfd p{pty.a, POLLIN, 0};
            // Waking at least every 100 ms lets the loop test its deadline even when no byte
            // arrives.
            if (poll(&p, 1, 100) <= 0)
                continue;
            // A serial reply can come in pieces, so each read appends behind the bytes already
            // held and is limited to the room left.
            const ssize_t n = read(pty.a, reply.data() + have, reply.size() - have);
            if (n > 0)
                have += static_cast<std::size_t>(n);
        }
        // Whatever follows right behind the reply would be counted too.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Normally nothing is pending here, so this needs a descriptor that doesn't block. Extra
        // bytes raise the count above the expected size and fail the test.
        const ssize_t more = read(pty.a, reply.data() + have, reply.size() - have);
        if (more > 0)
            have += static_cast<std::size_t>(more);
        return static_cast<int>(have);
    }
};

modbus_write_target target(int function, int address, std::string_view data_format)
{
    return modbus_write_target{1, function, address, data_format, "peer tag"};
}

// libmodbus's readers of a register pair in each byte order, against the digits of our
// format names. (Only its getters serve as the reference: the setters of libmodbus 3.1.6
// swap the bytes within each register and do not round trip with its own getters.)
struct order_row {
    // The digits are appended to a name such as 32bit_float to form the format under test, and get
    // reads the same order on the libmodbus side.
    const char* order;
    float (*get)(const uint16_t*);
};
// The digits 1 to 4 stand for libmodbus's letters a to d, so 3412 belongs to cdab. Pairing a row
// wrongly would make correct decoders fail.
const order_row ORDERS[] = {
    {"1234", modbus_get_float_abcd},
    {"4321", modbus_get_float_dcba},
    {"2143", modbus_get_float_badc},
    {"3412", modbus_get_float_cdab},
};

// A float as the decoder prints it ("%e").
std::string printed_e(double v)
{
    std::array<char, 32> t{};
    std::snprintf(t.data(), t.size(), "%e", v);
    return t.data();
}

// Register pairs that read as ordinary numbers (no NaN) in every byte order, negative as
// signed integers and above 2^31 as unsigned ones in some orders.
constexpr std::array<uint16_t, 2> PATTERNS[] = {
    {0xC012, 0x3485}, {0x4120, 0x0000}, {0x8000, 0x0001}, {0x0000, 0x0000}};

}  // namespace

TEST(ModbusPeer, TcpReadsAgreeWithLibmodbusHelpers)
{
    tcp_peer srv;
    ASSERT_GT(srv.client, 0);
    // It is raised before each request, so the first one carries 0xFFF1 and the sixteenth 0. The
    // loops send 4 * 4 * 3 * 2 = 96 requests, well past the wrap.
    uint16_t transaction = 0xFFF0;  // runs through the 16-bit wrap on the way
    for (const auto& o : ORDERS) {
        for (const auto& regs : PATTERNS) {
            const int addr = 10;
            // Function 3 reads the holding registers and function 4 the input registers. Both get
            // the same pair so that one expected text fits both functions.
            for (uint16_t* table : {srv.map->tab_registers, srv.map->tab_input_registers}) {
                table[addr] = regs[0];
                table[addr + 1] = regs[1];
            }
            // The float getter is used for the integer formats too, by taking its bits. The pair
            // C012 3485 in order 1234 gives 0xC0123485, which is 3222418565 unsigned and
            // -1072548731 signed.
            const uint32_t libmodbus_bits = std::bit_cast<uint32_t>(o.get(regs.data()));
            struct kind {
                std::string format;
                std::string expected;
            };
            const kind kinds[] = {
                {std::string("32bit_int") + o.order,
                 std::to_string(static_cast<int32_t>(libmodbus_bits))},
                {std::string("32bit_uint") + o.order, std::to_string(libmodbus_bits)},
                {std::string("32bit_float") + o.order,
                 printed_e(static_cast<double>(o.get(&srv.map->tab_registers[addr])))},
            };
            for (const auto& k : kinds) {
                for (int function : {3, 4}) {
                    ++transaction;
                    std::array<uint8_t, 12> req{};
                    build_modbus_tcp_read(req, transaction, 1, function, addr,
                                          modbus_read_quantity(k.format));
                    std::array<uint8_t, 522> reply;
                    const long n = srv.exchange(req, reply);
                    // A failed exchange ends the test here, since the checks below would otherwise
                    // read a reply that never came.
                    ASSERT_TRUE(modbus_tcp_response_is_valid(n)) << k.format << " n=" << n;
                    EXPECT_EQ(reply[0] << 8 | reply[1], transaction) << "transaction echoed";
                    EXPECT_TRUE(modbus_tcp_reply_matches(reply, n, modbus_tcp_expect_for(req)))
                        << k.format;
                    // The size worked out from the header equals the number of bytes received, so
                    // the single read brought one whole frame and nothing more: 9 + 4 = 13 bytes.
                    EXPECT_EQ(modbus_tcp_frame_size(reply), n) << k.format;
                    std::array<char, 16> text{};
                    parse_modbus_tcp_value(reply, n, function, k.format, text);
                    EXPECT_EQ(text.data(), k.expected) << k.format << " function " << function;
                }
            }
        }
    }
}

TEST(ModbusPeer, TcpSixteenAndEightBitFormatsAndBits)
{
    tcp_peer srv;
    ASSERT_GT(srv.client, 0);
    const uint16_t reg = 0xFEDC;
    srv.map->tab_registers[3] = reg;
    // The high byte 0xFE travels first. Read low byte first the register is 0xDCFE, 56574 unsigned
    // or -8962 signed. The 8-bit formats see only 0xFE, which is 254 or -2.
    const uint8_t hi = MODBUS_GET_HIGH_BYTE(reg), lo = MODBUS_GET_LOW_BYTE(reg);
    struct row {
        const char* format;
        std::string expected;
    };
    const row rows[] = {
        {"16bit_int_hi_first", std::to_string(static_cast<int16_t>(reg))},
        {"16bit_uint_hi_first", std::to_string(reg)},
        {"16bit_int_low_first", std::to_string(static_cast<int16_t>(MODBUS_GET_INT16_FROM_INT8(
                                    (std::array<uint8_t, 2>{lo, hi}).data(), 0)))},
        {"16bit_uint_low_first", std::to_string(lo << 8 | hi)},
        {"8bit_int", std::to_string(static_cast<int8_t>(hi))},
        {"8bit_uint", std::to_string(hi)},
    };
    for (const auto& r : rows) {
        std::array<uint8_t, 12> req{};
        build_modbus_tcp_read(req, 1, 1, 3, 3, modbus_read_quantity(r.format));
        std::array<uint8_t, 522> reply;
        const long n = srv.exchange(req, reply);
        ASSERT_TRUE(modbus_tcp_response_is_valid(n));
        std::array<char, 16> text{};
        parse_modbus_tcp_value(reply, n, 3, r.format, text);
        EXPECT_EQ(text.data(), r.expected) << r.format;
    }
    // Function 1 reads tab_bits and function 2 tab_input_bits. Coil 8 stays off next to coil 7, so
    // a read that is off by one address gives the wrong text.
    srv.map->tab_bits[7] = 1;
    srv.map->tab_input_bits[8] = 0;
    for (auto [function, addr, expected] :
         {std::tuple{1, 7, "true"}, std::tuple{2, 8, "false"}, std::tuple{1, 8, "false"}}) {
        std::array<uint8_t, 12> req{};
        build_modbus_tcp_read(req, 1, 1, function, addr, modbus_read_quantity("8bit_int"));
        std::array<uint8_t, 522> reply;
        const long n = srv.exchange(req, reply);
        ASSERT_TRUE(modbus_tcp_response_is_valid(n));
        std::array<char, 16> text{};
        parse_modbus_tcp_value(reply, n, function, "8bit_int", text);
        EXPECT_STREQ(text.data(), expected) << function << "@" << addr;
    }
    // An alarm tag's read: its data type (here 1) as the function code, one bit.
    std::array<uint8_t, 12> req{};
    build_modbus_tcp_read(req, 1, 1, 1, 7, 1);
    std::array<uint8_t, 100> reply;
    const long n = srv.exchange(req, reply);
    ASSERT_TRUE(modbus_tcp_response_is_valid(n));
    // Byte 9 is the first data byte of a TCP reply. Bits are packed from the low end, so the
    // addressed one is bit 0.
    EXPECT_EQ(reply[9] & 1, 1);
}

TEST(ModbusPeer, TcpWritesLandInTheServersRegisters)
{
    tcp_peer srv;
    ASSERT_GT(srv.client, 0);
    const int addr = 20;
    for (const auto& o : ORDERS) {
        struct row {
            std::string format;
            const char* text;
        };
        // The two integer rows hold the same 32 bits, 0xC0EFEA12, since 4294967296 - 1058018798 =
        // 3236948498. They differ only in how the text is read.
        const row rows[] = {
            {std::string("32bit_int") + o.order, "-1058018798"},
            {std::string("32bit_uint") + o.order, "3236948498"},  // above the signed range
            {std::string("32bit_float") + o.order, "-273.15"},
        };
        for (const auto& r : rows) {
            std::array<uint8_t, 17> req{};
            build_modbus_tcp_long_write(req, target(16, addr, r.format), r.text);
            std::array<uint8_t, 100> reply;
            const long n = srv.exchange(req, reply);
            // An accepted write is answered with 12 bytes: the six-byte header, unit, function,
            // address and quantity. An exception reply would have 9.
            ASSERT_EQ(n, 12) << r.format << ": the write is acknowledged, not refused";
            EXPECT_EQ(reply[7], 16);
            EXPECT_TRUE(modbus_tcp_write_reply_is_valid(reply, n, req)) << r.format;
            const float f = o.get(&srv.map->tab_registers[addr]);
            // The three branches compare by type. The name uint contains int, so the unsigned case
            // has to be tested before the signed one, which is left to the final branch.
            if (r.format.find("float") != std::string::npos) {
                EXPECT_EQ(f, std::strtof(r.text, nullptr)) << r.format;
            } else if (r.format.find("uint") != std::string::npos) {
                EXPECT_EQ(std::bit_cast<uint32_t>(f), std::stoul(r.text)) << r.format;
            } else {
                EXPECT_EQ(static_cast<int32_t>(std::bit_cast<uint32_t>(f)), std::stoi(r.text))
                    << r.format;
            }
        }
    }
    // Single register in both byte orders, and a coil.
    std::array<uint8_t, 12> req{};
    std::array<uint8_t, 100> reply;
    build_modbus_tcp_single_write(req, target(6, 1, "16bit_int_hi_first"), "1000");
    ASSERT_EQ(srv.exchange(req, reply), 12);
    build_modbus_tcp_single_write(req, target(6, 2, "16bit_int_low_first"), "1000");
    ASSERT_EQ(srv.exchange(req, reply), 12);
    build_modbus_tcp_single_write(req, target(5, 10, "8bit_int"), "True");
    ASSERT_EQ(srv.exchange(req, reply), 12);
    EXPECT_TRUE(modbus_tcp_write_reply_is_valid(reply, 12, req));
    EXPECT_EQ(srv.map->tab_registers[1], 1000);
    // The wire bytes E8 03 form the register value 0xE803 on the server, because Modbus registers
    // travel high byte first.
    EXPECT_EQ(srv.map->tab_registers[2], 0xE803);
    EXPECT_EQ(srv.map->tab_bits[10], 1);
    // Function 15: 32 coils from the four data bytes.
    std::array<uint8_t, 17> lreq{};
    // Coils are packed from the low bit of each byte. The second data byte, 05, has bits 0 and 2
    // set and so covers coils 8 + 0 and 8 + 2. Coil 10 was already on from the write above, so
    // coil 8 is the one that shows a change.
    build_modbus_tcp_long_write(lreq, target(15, 0, "8bit_uint"), "5");
    ASSERT_EQ(srv.exchange(lreq, reply), 12);
    EXPECT_EQ(reply[7], 15);
    // Data 00 05 00 00: coils 8 and 10 on, everything else off.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(srv.map->tab_bits[i], (i == 8 || i == 10) ? 1 : 0) << i;
}

TEST(ModbusPeer, RtuReadsAndWritesOverAPtyPair)
{
    rtu_peer srv;
    ASSERT_TRUE(srv.ok());
    const int addr = 4;
    for (const auto& o : ORDERS) {
        srv.map->tab_registers[addr] = 0xC012;
        srv.map->tab_registers[addr + 1] = 0x3485;
        const std::string format = std::string("32bit_float") + o.order;
        std::array<uint8_t, 8> req{};
        build_modbus_rtu_read(req, 1, 3, addr, modbus_read_quantity(format));
        std::array<uint8_t, 100> reply{};
        const int n = srv.exchange(req, reply, modbus_read_reply_size(format));
        // Exactly 9 bytes: unit, function, byte count, four data bytes and the CRC. More would
        // mean stray bytes behind the reply, fewer a timeout.
        ASSERT_EQ(n, 9) << format;
        ASSERT_TRUE(modbus_rtu_response_is_valid(reply, n)) << "libmodbus's CRC is ours";
        std::array<char, 16> text{};
        parse_modbus_rtu_value(reply, n, 3, format, text);
        EXPECT_EQ(text.data(), printed_e(static_cast<double>(o.get(&srv.map->tab_registers[addr]))))
            << format;
    }
    // Writes: libmodbus drops a frame with a wrong CRC, so an answer proves ours right.
    for (const auto& o : ORDERS) {
        const std::string format = std::string("32bit_uint") + o.order;
        std::array<uint8_t, 13> req{};
        // 4000000000 lies above the signed 32-bit range, so reading the text as a signed number
        // would store a different value. It fills registers 30 and 31.
        build_modbus_rtu_long_write(req, target(16, 30, format), "4000000000");
        std::array<uint8_t, 100> reply{};
        const int n = srv.exchange(req, reply, MODBUS_WRITE_REPLY_SIZE);
        ASSERT_EQ(n, 8) << format;
        EXPECT_TRUE(modbus_rtu_response_is_valid(reply, n));
        EXPECT_EQ(std::bit_cast<uint32_t>(o.get(&srv.map->tab_registers[30])), 4000000000u)
            << format;
    }
    std::array<uint8_t, 8> req{};
    build_modbus_rtu_single_write(req, target(6, 1, "16bit_int_low_first"), "1000");
    std::array<uint8_t, 100> reply{};
    ASSERT_EQ(srv.exchange(req, reply, MODBUS_WRITE_REPLY_SIZE), 8);
    EXPECT_TRUE(modbus_rtu_response_is_valid(reply, 8));
    EXPECT_EQ(srv.map->tab_registers[1], 0xE803);
    // Alarm tag over RTU: 01 02 00 05 00 01.
    srv.map->tab_input_bits[5] = 1;
    build_modbus_rtu_read(req, 1, 2, 5, 1);
    EXPECT_EQ(hex(req), "01 02 00 05 00 01 A9 CB");
    // The size for an 8-bit format also fits a one-bit read: three bytes in front, one data byte
    // and the CRC make 6.
    const int n = srv.exchange(req, reply, modbus_read_reply_size("8bit_int"));
    ASSERT_EQ(n, 6);
    EXPECT_TRUE(modbus_rtu_response_is_valid(reply, n));
    // In an RTU reply the data starts at byte 3, and bit 0 holds the input that was asked for.
    EXPECT_EQ(reply[3] & 1, 1);
}
