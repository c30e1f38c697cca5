// Exchanges must book every reply against the request it answers: late Modbus TCP replies
// are passed over by transaction id, function code and byte count, and stale bytes on a
// serial line are dropped before each request; a ferrox reply counts only when it is the
// whole frame its header announces.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "gateway/ferrox/ferrox.h"
#include "gateway/modbus/modbus.h"
#include "gateway/polling/backend.h"
#include "gateway/polling/exchange.h"
#include "gateway/polling/lock_file.h"
#include "gateway/polling/modbus_tcp_reply.h"
#include "gateway/polling/serial_line.h"
#include "gateway/polling/tag_writes.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

struct sock_pair {
    int gw = -1;   // the gateway's end
    int plc = -1;  // the simulated PLC's end
    sock_pair()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        gw = fds[0];
        plc = fds[1];
        timeval tv{0, 300000};  // stands in for the PLC's receive time-out
        setsockopt(gw, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        note_exchange_end(gw, false);  // a new connection, as the poller opens one
    }
    ~sock_pair()
    {
        close(gw);
        close(plc);
    }
};

struct pty_line {
    int gw = -1;  // the gateway's end, raw and non-blocking like an opened port
    int plc = -1;
    pty_line()
    {
        EXPECT_EQ(openpty(&plc, &gw, nullptr, nullptr, nullptr), 0);
        termios t{};
        tcgetattr(gw, &t);
        cfmakeraw(&t);
        tcsetattr(gw, TCSANOW, &t);
        fcntl(gw, F_SETFL, fcntl(gw, F_GETFL) | O_NONBLOCK);
    }
    ~pty_line()
    {
        close(gw);
        close(plc);
    }
};

bytes mbap_reply(uint16_t tid, uint8_t fc, bytes data)
{
    bytes r{uint8_t(tid >> 8),   uint8_t(tid), 0, 0, 0, uint8_t(3 + data.size()), 1, fc,
            uint8_t(data.size())};
    for (uint8_t b : data)  // not insert(): GCC 12 sees a false out-of-bounds copy there
        r.push_back(b);
    return r;
}

bytes rtu_reply(bytes body)
{
    uint16_t crc = modbus_crc16(body);
    body.push_back(uint8_t(crc & 0xFF));
    body.push_back(uint8_t(crc >> 8));
    return body;
}

// A serial read reply carrying `data` as its data block.
bytes ferrox_reply(const bytes& data)
{
    bytes r{'/',  '_', 'O', 'P', 'L', 'C',  0,
            0xFE, 1,   0,   0,   0,   0x4D, 0,
            0,    0,   0,   0,   1,   0,    uint8_t(data.size()),
            0};
    auto hc = ferrox_checksum(r);
    r.insert(r.end(), hc.begin(), hc.end());
    auto dc = ferrox_checksum(data);
    r.insert(r.end(), data.begin(), data.end());
    r.insert(r.end(), dc.begin(), dc.end());
    r.push_back(0x5C);
    return r;
}

bytes ferrox_mi_reply(int16_t value)
{
    return ferrox_reply({uint8_t(value & 0xFF), uint8_t((value >> 8) & 0xFF)});
}

bytes ferrox_tcp_wrap(const bytes& frame)
{
    bytes r{1, 0, 0x66, 0, uint8_t(frame.size()), 0};
    // Reserved first: GCC 12's -O3 warns falsely (-Warray-bounds) on the growing insert.
    r.reserve(r.size() + frame.size());
    r.insert(r.end(), frame.begin(), frame.end());
    return r;
}

void put(int fd, const bytes& b)
{
    ASSERT_EQ(write(fd, b.data(), b.size()), long(b.size()));
}

// Reads one request of `size` bytes from the PLC end (bounded wait), then sends `replies`.
std::thread answer_once(int fd, std::size_t size, std::vector<bytes> replies)
{
    return std::thread([=] {
        std::array<uint8_t, 64> req{};
        std::size_t got = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (got < size && std::chrono::steady_clock::now() < until) {
            long n = read(fd, req.data() + got, size - got);
            if (n > 0)
                got += std::size_t(n);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (const bytes& r : replies) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (write(fd, r.data(), r.size()) < 0)
                return;
        }
    });
}

std::unique_ptr<plc_config> plc_with_tag(int data_type, int address, int read_function,
                                         opt_text format)
{
    auto plc = create_plc_config();
    plc->tags[0] = create_tag_config();
    plc->tags[0]->data_type = data_type;
    plc->tags[0]->address = address;
    plc->tags[0]->read_function = read_function;
    plc->tags[0]->data_format = format;
    plc->tags[0]->tag_id = "t1";
    plc->tag_count = 1;
    plc->modbus_device_id = 1;
    plc->poll_retry = 1;
    plc->timeout = 1;
    plc->shared.serial_response_wait = 1000;
    return plc;
}

// The backends' exchanges as the poll loop calls them, each with a fresh poller state.
tag_value modbus_tcp_read_tag(plc_config& plc, int fd, int index)
{
    exchange_state st;
    return modbus_tcp_backend.read_tag(plc, st, fd, index);
}
tag_value ferrox_tcp_read_tag(plc_config& plc, int fd, int index)
{
    exchange_state st;
    return ferrox_tcp_backend.read_tag(plc, st, fd, index);
}
tag_value modbus_rtu_read_tag(plc_config& plc, int fd, int index)
{
    exchange_state st;
    return modbus_rtu_backend.read_tag(plc, st, fd, index);
}
tag_value ferrox_serial_read_tag(plc_config& plc, int fd, int index)
{
    exchange_state st;
    return ferrox_serial_backend.read_tag(plc, st, fd, index);
}
alert_bit ferrox_tcp_read_alert(plc_config& plc, int fd, int index)
{
    exchange_state st;
    return ferrox_tcp_backend.read_alert(plc, st, fd, index);
}
alert_bit ferrox_serial_read_alert(plc_config& plc, int fd, int index)
{
    exchange_state st;
    return ferrox_serial_backend.read_alert(plc, st, fd, index);
}

}  // namespace

TEST(ModbusTcpReplyMatching, PassesOverRepliesToOtherRequests)
{
    const modbus_tcp_expect want{7, 3, 2};  // transaction 7, holding registers, 1 register
    const bytes right = mbap_reply(7, 3, {0x03, 0xE8});
    struct row {
        const char* what;
        std::vector<bytes> writes;  // each sent separately, 30 ms apart
        long length;                // expected result; 0 or less: nothing usable
    };
    const row rows[] = {
        {"the right reply", {right}, long(right.size())},
        {"late reply of another transaction first, same read",
         {[&] {
             bytes b = mbap_reply(6, 3, {0, 1});
             b.insert(b.end(), right.begin(), right.end());
             return b;
         }()},
         long(right.size())},
        {"another function code, then ours in a later read",
         {mbap_reply(7, 1, {0x01}), right},
         long(right.size())},
        {"another byte count (a 2-register reply), then ours",
         {mbap_reply(7, 3, {0, 1, 2, 3}), right},
         long(right.size())},
        {"only a late reply: nothing", {mbap_reply(6, 3, {0, 1})}, 0},
        {"this request's exception reply is taken (and is invalid by length)",
         {bytes{0, 7, 0, 0, 0, 3, 1, 0x83, 2}},
         9},
    };
    for (const row& r : rows) {
        sock_pair s;
        std::thread plc([&] {
            for (const bytes& w : r.writes) {
                put(s.plc, w);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
        std::array<uint8_t, 522> reply{};
        long n = read_modbus_tcp_reply(s.gw, reply, want);
        plc.join();
        if (r.length > 0) {
            EXPECT_EQ(n, r.length) << r.what;
            if (r.length == long(right.size())) {
                EXPECT_TRUE(std::equal(right.begin(), right.end(), reply.begin())) << r.what;
            }
        } else {
            EXPECT_LE(n, 0) << r.what;
        }
        EXPECT_EQ(modbus_tcp_response_is_valid(n), r.length >= 10) << r.what;
    }
}

TEST(ModbusTcpReplyMatching, ExpectationFollowsTheRequest)
{
    struct row {
        std::array<uint8_t, 12> req;
        modbus_tcp_expect want;
    };
    const row rows[] = {
        {{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}, {1, 3, 2}},
        {{0x12, 0x34, 0, 0, 0, 6, 1, 4, 0, 0, 0, 2}, {0x1234, 4, 4}},
        {{0, 1, 0, 0, 0, 6, 1, 1, 0, 5, 0, 1}, {1, 1, 1}},
        {{0, 1, 0, 0, 0, 6, 1, 2, 0, 5, 0, 2}, {1, 2, 1}},
        {{0, 1, 0, 0, 0, 6, 1, 9, 0, 5, 0, 1}, {1, 9, -1}},
    };
    for (const row& r : rows) {
        modbus_tcp_expect e = modbus_tcp_expect_for(r.req);
        EXPECT_EQ(e.transaction_id, r.want.transaction_id);
        EXPECT_EQ(e.function, r.want.function);
        EXPECT_EQ(e.byte_count, r.want.byte_count);
    }
}

TEST(ModbusTcpExchange, LateReplyIsNotBookedAgainstTheTag)
{
    auto plc = plc_with_tag(-1, 0, 3, "16bit_int_hi_first");
    sock_pair s;
    // A reply to an earlier request that timed out sits in the socket already, and another
    // late one arrives right before the answer to this request.
    put(s.plc, mbap_reply(1, 3, {0x00, 0x6F}));
    std::thread t =
        answer_once(s.plc, 12, {mbap_reply(3, 4, {0x00, 0x70}), mbap_reply(1, 3, {0x03, 0xE8})});
    tag_value v = modbus_tcp_read_tag(*plc, s.gw, 0);
    t.join();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, "1000");
}

// The drain before a request is left out only after a reply that was exactly one whole
// frame from a receive with room to spare; after anything else, bytes that come in late are
// dropped before the next request.
TEST(ModbusTcpExchange, DrainIsLeftOutOnlyAfterAReplyThatTookAllThatWasQueued)
{
    const std::array<uint8_t, 12> req{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    const modbus_tcp_expect want = modbus_tcp_expect_for(req);
    const bytes right = mbap_reply(1, 3, {0x03, 0xE8});
    bytes doubled = right;
    doubled.insert(doubled.end(), right.begin(), right.end());
    struct row {
        const char* what;
        std::vector<bytes> replies;  // what the PLC sends for the first request
        bool drained;                // the late bytes are dropped before the next request
    };
    const row rows[] = {
        {"one whole reply", {right}, false},
        {"no reply (timed out)", {}, true},
        {"a reply to another request first", {mbap_reply(6, 3, {0, 1}), right}, true},
        {"the reply twice in one read", {doubled}, true},
        {"a cut reply", {bytes(right.begin(), right.begin() + 9)}, true},
    };
    for (const row& r : rows) {
        sock_pair s;
        for (const bytes& b : r.replies)
            put(s.plc, b);
        std::array<uint8_t, 522> reply{};
        read_modbus_tcp_reply(s.gw, reply, want);
        put(s.plc, mbap_reply(1, 3, {0x00, 0x6F}));  // late bytes
        EXPECT_EQ(drain_socket(s.gw) > 0, r.drained) << r.what;
    }
    // The drain left out, a stale frame that arrives anyway is still judged by its header.
    sock_pair s;
    put(s.plc, right);
    std::array<uint8_t, 522> reply{};
    ASSERT_EQ(read_modbus_tcp_reply(s.gw, reply, want), long(right.size()));
    EXPECT_EQ(drain_socket(s.gw), 0);
    const std::array<uint8_t, 12> next{0, 2, 0, 0, 0, 6, 1, 3, 0, 1, 0, 1};
    put(s.plc, mbap_reply(1, 3, {0x00, 0x6F}));
    put(s.plc, mbap_reply(2, 3, {0x00, 0x70}));
    ASSERT_EQ(read_modbus_tcp_reply(s.gw, reply, modbus_tcp_expect_for(next)), 11);
    EXPECT_EQ(reply[1], 2);
    EXPECT_EQ(reply[10], 0x70);
}

TEST(SerialLine, FlushDropsWhatWaits)
{
    pty_line line;
    put(line.plc, bytes(40, 0xAA));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(flush_serial_input(line.gw), -1);
    std::array<uint8_t, 64> buf{};
    EXPECT_LE(read(line.gw, buf.data(), buf.size()), 0);
    EXPECT_EQ(flush_serial_input(line.gw), 0);
}

TEST(SerialExchange, StaleFerroxReplyIsFlushedBeforeTheRequest)
{
    auto plc = plc_with_tag(3, 100, -1, std::nullopt);
    pty_line line;
    put(line.plc, ferrox_mi_reply(111));  // the late answer to an earlier request
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread t = answer_once(line.plc, 33, {ferrox_mi_reply(-1000)});
    tag_value v = ferrox_serial_read_tag(*plc, line.gw, 0);
    t.join();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, "\"-1000\"");
}

TEST(SerialExchange, StaleModbusRtuReplyIsFlushedBeforeTheRequest)
{
    auto plc = plc_with_tag(-1, 0, 3, "16bit_int_hi_first");
    pty_line line;
    put(line.plc, rtu_reply({1, 3, 2, 0x00, 0x6F}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread t = answer_once(line.plc, 8, {rtu_reply({1, 3, 2, 0x03, 0xE8})});
    tag_value v = modbus_rtu_read_tag(*plc, line.gw, 0);
    t.join();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, "1000");
}

TEST(SerialExchange, ValueTextsPerKind)
{
    // A ferrox tag of a type without decoding gives no entry although the reply is valid;
    // a Modbus tag whose data format has no decoding gives no entry either.
    auto ferrox = plc_with_tag(4, 1, -1, std::nullopt);
    pty_line a;
    std::thread t1 = answer_once(a.plc, 33, {ferrox_mi_reply(5)});
    EXPECT_FALSE(ferrox_serial_read_tag(*ferrox, a.gw, 0).has_value());
    t1.join();

    auto modbus = plc_with_tag(-1, 0, 3, "16bit");
    pty_line b;
    std::thread t2 = answer_once(b.plc, 8, {rtu_reply({1, 3, 2, 0x03, 0xE8})});
    EXPECT_FALSE(modbus_rtu_read_tag(*modbus, b.gw, 0).has_value());
    t2.join();
}

TEST(FerroxExchange, EntryValueTextsOverTcpAndSerial)
{
    // The same reply data through both ferrox kinds: bare values over TCP, JSON strings on a
    // serial line, and the widest floats whole (a cut text would be a different number).
    struct row {
        int data_type;
        bytes data;
        const char* text;  // nullptr: no entry
    };
    const row rows[] = {
        {1, {0x03}, "true"},
        {1, {0xFE}, "false"},
        {3, {0x18, 0xFC}, "-1000"},
        {5, {0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
        {16, {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
        {7, {0x80, 0x3F, 0x00, 0x00}, "1.000000"},
        {7, {0x48, 0x41, 0x00, 0x00}, "12.500000"},
        {7, {0x9D, 0x74, 0xAE, 0xC5}, "100000003318135351409612647563264.000000"},
        {7, {0x7F, 0xFF, 0xFF, 0xFF}, "-340282346638528859811704183484516925440.000000"},
        {4, {0x01, 0x00}, nullptr},
    };
    for (const row& r : rows) {
        auto plc = plc_with_tag(r.data_type, 7, -1, std::nullopt);
        const bytes frame = ferrox_reply(r.data);

        sock_pair s;
        std::thread tcp_plc = answer_once(s.plc, 39, {ferrox_tcp_wrap(frame)});
        tag_value tcp = ferrox_tcp_read_tag(*plc, s.gw, 0);
        tcp_plc.join();

        pty_line line;
        std::thread serial_plc = answer_once(line.plc, 33, {frame});
        tag_value serial = ferrox_serial_read_tag(*plc, line.gw, 0);
        serial_plc.join();

        if (r.text == nullptr) {
            EXPECT_FALSE(tcp.has_value()) << r.data_type;
            EXPECT_FALSE(serial.has_value()) << r.data_type;
            continue;
        }
        ASSERT_TRUE(tcp.has_value()) << r.text;
        ASSERT_TRUE(serial.has_value()) << r.text;
        EXPECT_EQ(*tcp, r.text);
        EXPECT_EQ(*serial, "\"" + std::string(r.text) + "\"");
    }
}

TEST(FerroxExchange, AlertBitIsTheLowestBitOfTheFirstDataByte)
{
    struct row {
        int data_type;
        bytes data;
        alert_bit bit;  // only a bit alert carries one
    };
    const row rows[] = {
        {1, {0x03}, 1}, {1, {0x02}, 0}, {1, {0xFF}, 1}, {3, {0x01, 0x00}, std::nullopt}};
    for (const row& r : rows) {
        auto plc = create_plc_config();
        plc->alarm_tags[0] = create_alert_config();
        plc->alarm_tags[0]->data_type = r.data_type;
        plc->alarm_tags[0]->address = 300;
        plc->alarm_tag_count = 1;
        plc->poll_retry = 1;
        plc->timeout = 1;
        plc->shared.serial_response_wait = 1000;
        const bytes frame = ferrox_reply(r.data);

        sock_pair s;
        std::thread tcp_plc = answer_once(s.plc, 39, {ferrox_tcp_wrap(frame)});
        EXPECT_EQ(ferrox_tcp_read_alert(*plc, s.gw, 0), r.bit) << int(r.data[0]);
        tcp_plc.join();

        pty_line line;
        std::thread serial_plc = answer_once(line.plc, 33, {frame});
        EXPECT_EQ(ferrox_serial_read_alert(*plc, line.gw, 0), r.bit) << int(r.data[0]);
        serial_plc.join();
    }
}

TEST(SerialExchange, ReplyTheReaderGaveUpOnIsNotTakenByTheNextItem)
{
    // The reader stops after its first read for a type without a decoding, so the PLC's
    // reply is still on its way when the next request goes out. It has the length the next
    // item (a bit alert) expects and must not pass for that request's answer.
    auto plc = plc_with_tag(4, 1, -1, std::nullopt);
    plc->alarm_tags[0] = create_alert_config();
    plc->alarm_tags[0]->address = 20;
    plc->alarm_tag_count = 1;
    pty_line line;
    std::thread peer([&] {
        std::array<uint8_t, 33> req{};
        auto read_request = [&] {
            std::size_t got = 0;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (got < req.size() && std::chrono::steady_clock::now() < until) {
                long n = read(line.plc, req.data() + got, req.size() - got);
                if (n > 0)
                    got += std::size_t(n);
            }
        };
        read_request();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        put(line.plc, ferrox_reply({0x00}));  // the tag's reply: bit 0 if taken for the alert
        read_request();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        put(line.plc, ferrox_reply({0x03}));
    });
    EXPECT_FALSE(ferrox_serial_read_tag(*plc, line.gw, 0).has_value());
    EXPECT_EQ(ferrox_serial_read_alert(*plc, line.gw, 0), alert_bit(1));
    peer.join();
}

TEST(SerialExchange, SilentPlcGetsOneRequestPerStoredAttempt)
{
    struct row {
        int poll_retry;  // as stored: the configured value plus one
        bool modbus;
    };
    const row rows[] = {{3, false}, {1, false}, {0, false}, {3, true}, {0, true}};
    for (const row& r : rows) {
        auto plc = r.modbus ? plc_with_tag(-1, 0, 3, "16bit_int_hi_first")
                            : plc_with_tag(3, 100, -1, std::nullopt);
        plc->poll_retry = r.poll_retry;
        plc->timeout = 0;  // no pause between the reader's rounds
        pty_line line;
        const bool got = r.modbus ? modbus_rtu_read_tag(*plc, line.gw, 0).has_value()
                                  : ferrox_serial_read_tag(*plc, line.gw, 0).has_value();
        EXPECT_FALSE(got);
        fcntl(line.plc, F_SETFL, fcntl(line.plc, F_GETFL) | O_NONBLOCK);
        std::array<uint8_t, 256> sent{};
        long n = read(line.plc, sent.data(), sent.size());
        const long request_size = r.modbus ? 8 : 33;
        EXPECT_EQ(n < 0 ? 0 : n, r.poll_retry * request_size)
            << (r.modbus ? "modbus" : "ferrox") << " poll_retry " << r.poll_retry;
    }
}

namespace {
bytes without_byte(bytes b, std::size_t at)
{
    b.erase(b.begin() + long(at));
    return b;
}

bytes with_byte_doubled(bytes b, std::size_t at)
{
    b.insert(b.begin() + long(at), b[at]);
    return b;
}
}  // namespace

TEST(FerroxReplyShape, DataBlockMustBeTheAnnouncedOneAndHoldTheValue)
{
    // A zero data byte lost or doubled on the line leaves the byte sum as it was: both
    // checksums still match, and only the announced block length tells the reply is not whole.
    const bytes mi12 = ferrox_mi_reply(12);             // data 0C 00
    const bytes mf = ferrox_reply({0x50, 0x40, 0, 0});  // 3.25
    struct row {
        const char* what;
        bytes reply;
        int type_code;
        bool checksums_match;
        bool whole;
    };
    const row rows[] = {
        {"MI as sent", mi12, 3, true, true},
        {"MI with its zero byte dropped", without_byte(mi12, 25), 3, true, false},
        {"MI with its zero byte doubled", with_byte_doubled(mi12, 25), 3, true, false},
        {"MF as sent", mf, 7, true, true},
        {"MF with a zero byte dropped", without_byte(mf, 27), 7, true, false},
        {"MF with a zero byte doubled", with_byte_doubled(mf, 26), 7, true, false},
        {"a two-byte block read as MF", mi12, 7, true, false},
        {"a one-byte block read as MB", ferrox_reply({0x03}), 1, true, true},
        {"a two-byte block of a type without decoding", mi12, 4, true, true},
        {"a stray byte behind the reply",
         [&] {
             bytes b = mi12;
             b.push_back(0);
             return b;
         }(),
         3, false, false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(ferrox_serial_response_is_valid(r.reply, long(r.reply.size())), r.checksums_match)
            << r.what;
        EXPECT_EQ(ferrox_reply_is_whole(r.reply, long(r.reply.size()), r.type_code), r.whole)
            << r.what;
    }
    // Lengths the buffer does not hold, or shorter than a header, are never whole.
    EXPECT_FALSE(ferrox_reply_is_whole(mi12, long(mi12.size()) + 1, 3));
    EXPECT_FALSE(ferrox_reply_is_whole(mi12, 23, 3));
    EXPECT_FALSE(ferrox_reply_is_whole(mi12, -1, 3));
}

TEST(SerialExchange, FerroxReplyThatLostAZeroByteIsNotTakenAndTheNextAttemptIs)
{
    auto plc = plc_with_tag(3, 100, -1, std::nullopt);
    plc->poll_retry = 2;
    pty_line line;
    std::thread peer([&] {
        // Answers each request as it comes; gives up after a bounded wait when none comes.
        std::array<uint8_t, 33> req{};
        for (const bytes& reply : {without_byte(ferrox_mi_reply(12), 25), ferrox_mi_reply(12)}) {
            std::size_t got = 0;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (got < req.size() && std::chrono::steady_clock::now() < until) {
                pollfd p{line.plc, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                long n = read(line.plc, req.data() + got, req.size() - got);
                if (n > 0)
                    got += std::size_t(n);
            }
            if (got < req.size())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            put(line.plc, reply);
        }
    });
    tag_value v = ferrox_serial_read_tag(*plc, line.gw, 0);
    peer.join();
    ASSERT_TRUE(v.has_value());
    // The 28-byte reply would have given 0x0C with its data checksum's low byte as d1.
    EXPECT_EQ(*v, "\"12\"");
}

TEST(FerroxExchange, TcpReplyWithAShortDataBlockGivesNoValue)
{
    auto plc = plc_with_tag(3, 100, -1, std::nullopt);
    sock_pair s;
    const bytes short_block = without_byte(ferrox_mi_reply(12), 25);
    std::thread t = answer_once(s.plc, 39, {ferrox_tcp_wrap(short_block)});
    EXPECT_FALSE(ferrox_tcp_read_tag(*plc, s.gw, 0).has_value());
    t.join();
}

// ---- Tag writes: a write counts only when the PLC confirmed it ----

namespace {

// A PLC on a loopback port: takes one connection, reads one request and answers it.
struct tcp_plc {
    int listener = -1;
    int port = 0;
    tcp_plc()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~tcp_plc() { close(listener); }
    // `answer` gets the request and gives the reply (empty: say nothing until the gateway
    // gives up and closes).
    std::thread serve(std::function<bytes(const bytes&)> answer)
    {
        return std::thread([this, answer] {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                return;
            int c = accept(listener, nullptr, nullptr);
            timeval tv{3, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::array<uint8_t, 128> req{};
            long n = recv(c, req.data(), req.size(), 0);
            bytes reply = answer(bytes(req.begin(), req.begin() + (n > 0 ? n : 0)));
            if (!reply.empty()) {
                EXPECT_EQ(write(c, reply.data(), reply.size()), long(reply.size()));
            }
            recv(c, req.data(), req.size(), 0);  // until the gateway closes (or 3 s)
            close(c);
        });
    }
};

std::unique_ptr<plc_config> writable_plc(const char* model, const char* method)
{
    auto plc = create_plc_config();
    plc->name = "p1";
    plc->plc_model = model;
    plc->communication_method = method;
    plc->ip_address = "127.0.0.1";
    plc->timeout = 1;
    plc->poll_retry = 2;
    plc->modbus_device_id = 1;
    plc->shared.serial_response_wait = 1000;
    plc->tags[0] = create_tag_config();
    plc->tags[0]->data_type = 3;
    plc->tags[0]->address = 10;
    plc->tags[0]->write_function = 6;
    plc->tags[0]->data_format = "16bit_int_hi_first";
    plc->tags[0]->tag_id = "t1";
    plc->tag_count = 1;
    return plc;
}

constexpr const char* WRITE_FAILED =
    "FERROX: tag write to PLC [p1] failed, tag [t1]: no valid reply\n";

bytes echo(const bytes& req)
{
    return bytes(req.begin(), req.begin() + std::min<std::size_t>(req.size(), 12));
}

}  // namespace

TEST(TagWrite, TcpWriteCountsOnlyWithAValidReply)
{
    struct row {
        const char* what;
        const char* model;
        std::function<bytes(const bytes&)> answer;
        bool confirmed;
        const char* result;  // what the write's result says
    };
    const row rows[] = {
        {"ferrox, valid reply", "fx",
         [](const bytes&) {
             return ferrox_tcp_wrap(ferrox_reply({0, 0}));
         },
         true, "ok"},
        {"ferrox, broken checksum", "fx",
         [](const bytes&) {
             bytes r = ferrox_tcp_wrap(ferrox_reply({0, 0}));
             r[r.size() - 2] ^= 0x55;
             return r;
         },
         false, "bad reply"},
        {"ferrox, no reply", "fx", [](const bytes&) { return bytes{}; }, false, "no reply"},
        {"modbus, echo", "modbus_slave", echo, true, "ok"},
        {"modbus, exception", "modbus_slave",
         [](const bytes& req) {
             bytes r = echo(req);
             r[5] = 3;
             r[7] |= 0x80;
             r.resize(9);
             r[8] = 3;  // illegal data value
             return r;
         },
         false, "exception 03"},
        {"modbus, other transaction", "modbus_slave",
         [](const bytes& req) {
             bytes r = echo(req);
             r[1] ^= 0x01;
             return r;
         },
         false, "bad reply"},
        {"modbus, no reply", "modbus_slave", [](const bytes&) { return bytes{}; }, false,
         "no reply"},
    };
    for (const row& r : rows) {
        tcp_plc peer;
        auto plc = writable_plc(r.model, "tcp_ip");
        plc->port = peer.port;
        clear_captured_log();
        std::thread t = peer.serve(r.answer);
        EXPECT_EQ(write_tag_with_result(*plc, 0, "42"), r.result) << r.what;
        t.join();
        EXPECT_EQ(log_has(WRITE_FAILED), !r.confirmed) << r.what;
        EXPECT_EQ(plc->shared.writes_done.load(), r.confirmed ? 1u : 0u) << r.what;
    }
}

TEST(TagWrite, RtuWriteResults)
{
    // An exception reply carries a valid CRC of its own: it confirms nothing, and says why.
    struct row {
        const char* what;
        std::vector<bytes> replies;
        const char* result;
    };
    bytes bad_crc = rtu_reply({1, 6, 0, 10, 0, 42});
    bad_crc[7] ^= 0xFF;
    const row rows[] = {
        {"echo", {rtu_reply({1, 6, 0, 10, 0, 42})}, "ok"},
        {"exception 02", {rtu_reply({1, 0x86, 0x02})}, "exception 02"},
        {"CRC", {bad_crc}, "crc"},
        {"silent", {}, "no reply"},
    };
    for (const row& r : rows) {
        auto plc = writable_plc("modbus_slave", "serial");  // no serial_device: no lock file
        plc->poll_retry = 1;  // one attempt: its reply is the one judged
        pty_line line;
        plc->shared.serial_line.reset(unique_fd(dup(line.gw)));
        std::thread t = answer_once(line.plc, 8, r.replies);
        EXPECT_EQ(write_tag_with_result(*plc, 0, "42"), r.result) << r.what;
        t.join();
        EXPECT_EQ(plc->shared.writes_done.load(), std::string(r.result) == "ok" ? 1u : 0u)
            << r.what;
    }
}

TEST(TagWrite, TheTcpRequestDumpShowsWhatWasSent)
{
    // The short form fills only the front of the request buffer: the dump must not show the
    // rest of it as if it had gone out.
    struct row {
        const char* what;
        int data_type;
        std::size_t size;
    };
    const row rows[] = {{"short form", 3, FERROX_SHORT_WRITE_TCP_SIZE},
                        {"long form", 7, FERROX_LONG_WRITE_TCP_SIZE}};
    set_command_line_verbosity(5);
    for (const row& r : rows) {
        tcp_plc peer;
        auto plc = writable_plc("fx", "tcp_ip");
        plc->port = peer.port;
        plc->tags[0]->data_type = r.data_type;
        std::size_t received = 0;
        clear_captured_log();
        std::thread t = peer.serve([&](const bytes& req) {
            received = req.size();
            return ferrox_tcp_wrap(ferrox_reply({0, 0}));
        });
        EXPECT_TRUE(write_tag_to_plc(*plc, 0, "42")) << r.what;
        t.join();
        const std::vector<std::string> log = captured_log();
        auto at = std::find(log.begin(), log.end(), "writing tag[0], request data:\n");
        ASSERT_NE(at, log.end()) << r.what;
        auto end = std::find(at, log.end(), "\n\n");
        EXPECT_EQ(received, r.size) << r.what;
        EXPECT_EQ(static_cast<std::size_t>(end - at - 1), r.size) << r.what;
    }
    set_command_line_verbosity(DEFAULT_VERBOSITY);
}

TEST(TagWrite, SerialRetryAfterAGarbledReplyIsNotFooledByItsLateBytes)
{
    // The first reply is garbled and more of it trickles in after the reader stopped; the
    // retry must start on a clean line and take the PLC's second, valid reply.
    struct row {
        const char* model;
        std::size_t request_size;
        bytes good;
    };
    const row rows[] = {
        {"modbus_slave", 8, rtu_reply({1, 6, 0, 10, 0, 42})},
        {"fx", 37, ferrox_reply({0, 0, 0, 0})},
    };
    for (const row& r : rows) {
        auto plc = writable_plc(r.model, "serial");  // no serial_device: no lock file
        pty_line line;
        plc->shared.serial_line.reset(unique_fd(dup(line.gw)));  // the record owns its copy
        int requests = 0;
        std::thread peer([&] {
            std::array<uint8_t, 64> req{};
            auto read_request = [&] {
                std::size_t got = 0;
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (got < r.request_size && std::chrono::steady_clock::now() < until) {
                    long n = read(line.plc, req.data() + got, r.request_size - got);
                    if (n > 0)
                        got += std::size_t(n);
                }
                if (got == r.request_size)
                    ++requests;
            };
            read_request();
            bytes garbled = r.good;
            garbled[2] ^= 0xFF;
            put(line.plc, garbled);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            put(line.plc, bytes{0x11, 0x22, 0x33});  // the garbled reply's late tail
            read_request();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            put(line.plc, r.good);
        });
        EXPECT_TRUE(write_tag_to_plc(*plc, 0, "42")) << r.model;
        peer.join();
        EXPECT_EQ(requests, 2) << r.model;
    }
}

// ---- Why a read gave no value; the long formats over the wire ----

TEST(ReadFailure, ReasonsOverTcp)
{
    struct row {
        const char* what;
        bool modbus;
        std::vector<bytes> replies;
        const char* reason;
    };
    const bytes ferrox_good = ferrox_tcp_wrap(ferrox_mi_reply(5));
    bytes ferrox_broken = ferrox_good;
    ferrox_broken[ferrox_broken.size() - 2] ^= 0x55;
    const row rows[] = {
        {"modbus exception 02", true, {{0, 1, 0, 0, 0, 3, 1, 0x83, 0x02}}, "exception 02"},
        {"modbus exception 0B", true, {{0, 1, 0, 0, 0, 3, 1, 0x83, 0x0B}}, "exception 0B"},
        {"modbus silent", true, {}, "timeout"},
        {"modbus cut short", true, {{0, 1, 0, 0, 0, 5, 1, 3}}, "bad reply"},
        {"ferrox silent", false, {}, "timeout"},
        {"ferrox broken checksum", false, {ferrox_broken}, "bad reply"},
    };
    for (const row& r : rows) {
        auto plc = r.modbus ? plc_with_tag(16, 0, 3, "16bit_int_hi_first")
                            : plc_with_tag(3, 100, 0, std::nullopt);
        sock_pair s;
        std::thread t = answer_once(s.plc, r.modbus ? 12 : 39, r.replies);
        const tag_value v =
            r.modbus ? modbus_tcp_read_tag(*plc, s.gw, 0) : ferrox_tcp_read_tag(*plc, s.gw, 0);
        t.join();
        EXPECT_FALSE(v.has_value()) << r.what;
        EXPECT_STREQ(v.failure.data(), r.reason) << r.what;
    }
}

TEST(ReadFailure, ReasonsOnAnRtuLine)
{
    struct row {
        const char* what;
        std::vector<bytes> replies;
        const char* reason;
    };
    bytes bad_crc = rtu_reply({1, 3, 2, 0, 42});
    bad_crc[5] ^= 0xFF;
    const row rows[] = {
        {"exception 02", {rtu_reply({1, 0x83, 0x02})}, "exception 02"},
        {"CRC", {bad_crc}, "crc"},
        {"cut short", {{1, 3, 2}}, "bad reply"},
        {"silent", {}, "timeout"},
    };
    for (const row& r : rows) {
        auto plc = plc_with_tag(16, 0, 3, "16bit_int_hi_first");
        pty_line line;
        std::thread t = answer_once(line.plc, 8, r.replies);
        const tag_value v = modbus_rtu_read_tag(*plc, line.gw, 0);
        t.join();
        EXPECT_FALSE(v.has_value()) << r.what;
        EXPECT_STREQ(v.failure.data(), r.reason) << r.what;
    }
}

TEST(SerialExchange, BitReadsOfWideFormatsEndWithTheirPackedReply)
{
    // A coil or discrete input read asks for a bit per register of the format; the reply
    // packs them into one byte, far shorter than the registers' reply. The reader stops
    // when it is in, not after sitting out the 1 s time-out for bytes that never come.
    struct row {
        const char* format;
        int function;
        int bits;
    };
    const row rows[] = {
        {"32bit_int1234", 1, 2},        {"16bit_int_hi_first", 1, 1}, {"32bit_float1234", 2, 2},
        {"16bit_uint_low_first", 2, 1}, {"64bit_int12345678", 1, 4},  {"64bit_float87654321", 2, 4},
    };
    for (const row& r : rows) {
        auto plc = plc_with_tag(-1, 5, r.function, r.format);
        pty_line line;
        bytes request;
        std::thread t([&] {
            request.resize(8);
            std::size_t got = 0;
            for (int i = 0; i < 300 && got < 8; ++i) {
                long n = read(line.plc, request.data() + got, 8 - got);
                if (n > 0)
                    got += std::size_t(n);
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            put(line.plc, rtu_reply({1, uint8_t(r.function), 1, 0x01}));
        });
        const auto start = std::chrono::steady_clock::now();
        const tag_value v = modbus_rtu_read_tag(*plc, line.gw, 0);
        const auto took = std::chrono::steady_clock::now() - start;
        t.join();
        EXPECT_EQ(request[1], r.function) << r.format;
        EXPECT_EQ(request[4] << 8 | request[5], r.bits) << r.format;
        EXPECT_TRUE(v.has_value()) << r.format << ": " << v.failure.data();
        EXPECT_EQ(v.json.value_or(""), "true") << r.format;
        EXPECT_LT(took, std::chrono::milliseconds(500)) << r.format;
    }
}

TEST(LongFormatRead, SixtyFourBitsAndTextsAskForTheirRegisters)
{
    // TCP: a 64-bit float asks for 4 registers (its name holds "32": the old rule said 2).
    auto plc = plc_with_tag(64, 7, 3, "64bit_float87654321");
    sock_pair s;
    bytes request(12);
    std::thread t([&] {
        std::size_t got = 0;
        for (int i = 0; i < 300 && got < 12; ++i) {
            long n = read(s.plc, request.data() + got, 12 - got);
            if (n > 0)
                got += std::size_t(n);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // -2.5 is C0 04 00 00 00 00 00 00; this order sends it least significant first.
        put(s.plc, mbap_reply(1, 3, {0, 0, 0, 0, 0, 0, 0x04, 0xC0}));
    });
    tag_value v = modbus_tcp_read_tag(*plc, s.gw, 0);
    t.join();
    EXPECT_EQ(request[10] << 8 | request[11], 4);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, "-2.500000e+00");

    // RTU: a text of 3 registers; the reader waits for all 11 bytes.
    auto text = plc_with_tag(0, 20, 3, "string_low_first");
    text->tags[0]->value.length = 3;
    pty_line line;
    std::thread r = answer_once(line.plc, 8, {rtu_reply({1, 3, 6, 'e', 'h', 'l', 'l', 0, 'o'})});
    tag_value got = modbus_rtu_read_tag(*text, line.gw, 0);
    r.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "\"hello\"");
}

// ---- Bit writes: read, change, read again, write the register ----

namespace {

// A PLC with one holding register on a loopback port: answers reads (function 3) from
// `reads` in turn and echoes writes, recording every request; at most `limit` requests.
struct register_peer {
    tcp_plc port;
    std::vector<uint16_t> reads;  // the register as each read finds it
    bool low_first = false;
    std::vector<bytes> requests;

    std::thread serve(std::size_t limit)
    {
        return std::thread([this, limit] {
            pollfd p{port.listener, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                return;
            int c = accept(port.listener, nullptr, nullptr);
            timeval tv{3, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::size_t read_at = 0;
            while (requests.size() < limit) {
                std::array<uint8_t, 260> req{};
                long n = recv(c, req.data(), req.size(), 0);
                if (n <= 0)
                    break;
                requests.emplace_back(req.begin(), req.begin() + n);
                const uint16_t tid = uint16_t(req[0] << 8 | req[1]);
                bytes reply;
                if (req[7] == 3) {
                    const uint16_t v = reads.at(std::min(read_at++, reads.size() - 1));
                    const auto hi = uint8_t(v >> 8), lo = uint8_t(v & 0xFF);
                    reply = mbap_reply(tid, 3, low_first ? bytes{lo, hi} : bytes{hi, lo});
                } else {
                    reply.assign(req.begin(), req.begin() + 12);
                    reply[4] = 0;
                    reply[5] = 6;
                }
                EXPECT_EQ(write(c, reply.data(), reply.size()), long(reply.size()));
            }
            close(c);
        });
    }
};

std::unique_ptr<plc_config> bit_plc(int port, const char* format, int bit)
{
    auto plc = writable_plc("modbus_slave", "tcp_ip");
    plc->port = port;
    plc->tags[0]->data_format = format;
    plc->tags[0]->value.bit = bit;
    return plc;
}

// The register value a function-6 request writes, as sent high byte first.
int written(const bytes& req)
{
    return req[10] << 8 | req[11];
}

}  // namespace

TEST(BitWrite, ReadModifyWriteOfTheRegister)
{
    struct row {
        const char* what;
        const char* format;
        int bit;
        const char* value;
        std::vector<uint16_t> reads;
        int wire_written;  // the two value bytes of the function-6 request as sent
    };
    const row rows[] = {
        {"set bit 15", "16bit_uint_hi_first", 15, "true", {0x0001, 0x0001}, 0x8001},
        {"clear bit 0", "16bit_int_hi_first", 0, "false", {0x8001, 0x8001}, 0x8000},
        {"set an already set bit", "16bit_uint_hi_first", 3, "true", {0x0008, 0x0008}, 0x0008},
        // Low first: 0x0001 comes as 01 00; 0x8001 goes out as 01 80.
        {"low-first register", "16bit_uint_low_first", 15, "true", {0x0001, 0x0001}, 0x0180},
    };
    for (const row& r : rows) {
        register_peer peer;
        peer.reads = r.reads;
        peer.low_first = std::string_view(r.format).find("low") != std::string_view::npos;
        auto plc = bit_plc(peer.port.port, r.format, r.bit);
        std::thread t = peer.serve(3);
        EXPECT_TRUE(write_tag_to_plc(*plc, 0, r.value)) << r.what;
        t.join();
        ASSERT_EQ(peer.requests.size(), 3u) << r.what;
        for (int i : {0, 1}) {
            EXPECT_EQ(peer.requests[i][7], 3) << r.what;
            EXPECT_EQ(peer.requests[i][8] << 8 | peer.requests[i][9], 10) << r.what;
        }
        EXPECT_EQ(peer.requests[2][7], 6) << r.what;
        EXPECT_EQ(written(peer.requests[2]), r.wire_written) << r.what;
    }
}

TEST(BitWrite, RefusedWhenTheRegisterChangedBetweenTheReads)
{
    register_peer peer;
    peer.reads = {0x0001, 0x0003};  // the PLC set bit 1 itself in between
    auto plc = bit_plc(peer.port.port, "16bit_uint_hi_first", 15);
    clear_captured_log();
    std::thread t = peer.serve(3);
    EXPECT_FALSE(write_tag_to_plc(*plc, 0, "true"));
    t.join();
    ASSERT_EQ(peer.requests.size(), 2u);  // two reads, no write
    EXPECT_TRUE(
        log_has("FERROX: bit write to PLC [p1] tag [t1] refused, the register changed "
                "while it was read\n"));
    EXPECT_EQ(plc->shared.writes_failed.load(), 1u);
}

TEST(BitWrite, OnAnRtuLineUnderTheLinesLock)
{
    for (bool changed : {false, true}) {
        auto plc = writable_plc("modbus_slave", "serial");  // no serial_device: no lock file
        plc->tags[0]->data_format = "16bit_uint_hi_first";
        plc->tags[0]->value.bit = 2;
        pty_line line;
        fcntl(line.plc, F_SETFL, fcntl(line.plc, F_GETFL) | O_NONBLOCK);  // bounded waits
        plc->shared.serial_line.reset(unique_fd(dup(line.gw)));  // the record owns its copy
        std::vector<bytes> requests;
        std::thread peer([&] {
            for (int k = 0; k < 3; ++k) {
                bytes req(8);
                std::size_t got = 0;
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
                while (got < 8 && std::chrono::steady_clock::now() < until) {
                    long n = read(line.plc, req.data() + got, 8 - got);
                    if (n > 0)
                        got += std::size_t(n);
                    else
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (got < 8)
                    return;
                requests.push_back(req);
                const uint8_t lo = changed && k == 1 ? 0x41 : 0x40;
                put(line.plc, req[1] == 3 ? rtu_reply({1, 3, 2, 0x12, lo}) : req);
            }
        });
        EXPECT_EQ(write_tag_to_plc(*plc, 0, "true"), !changed);
        peer.join();
        ASSERT_EQ(requests.size(), changed ? 2u : 3u);
        if (!changed) {
            EXPECT_EQ(requests[2][1], 6);
            EXPECT_EQ(requests[2][4] << 8 | requests[2][5], 0x1244);
        }
    }
}

TEST(WideWrite, SixtyFourBitsAndTextsWithFunction16)
{
    struct row {
        const char* format;
        int length;
        const char* value;
        const char* data;  // the request's data bytes
    };
    const row rows[] = {
        {"64bit_int12345678", 0, "-2", "FF FF FF FF FF FF FF FE"},
        {"64bit_uint21436587", 0, "18446744073709551615", "FF FF FF FF FF FF FF FF"},
        {"64bit_float78563412", 0, "1.5", "00 00 00 00 00 00 3F F8"},
        {"string_hi_first", 3, "AB", "41 42 00 00 00 00"},
    };
    for (const row& r : rows) {
        tcp_plc peer;
        auto plc = writable_plc("modbus_slave", "tcp_ip");
        plc->port = peer.port;
        plc->tags[0]->data_format = r.format;
        plc->tags[0]->write_function = 16;
        plc->tags[0]->value.length = r.length;
        bytes seen;
        std::thread t = peer.serve([&](const bytes& req) {
            seen = req;
            return echo(req);
        });
        EXPECT_TRUE(write_tag_to_plc(*plc, 0, r.value)) << r.format;
        t.join();
        ASSERT_GE(seen.size(), 13u) << r.format;
        const std::size_t n = seen[12];
        EXPECT_EQ(seen[7], 16);
        EXPECT_EQ(seen[10] << 8 | seen[11], int(n / 2)) << r.format;
        ASSERT_EQ(seen.size(), 13 + n) << r.format;
        std::string shown;
        for (std::size_t i = 0; i < n; ++i) {
            char b[4];
            std::snprintf(b, sizeof b, i ? " %02X" : "%02X", seen[13 + i]);
            shown += b;
        }
        EXPECT_EQ(shown, r.data) << r.format;
    }
}

TEST(TagWrite, RefusedAndQueueFullWritesAreCounted)
{
    const std::string device = "tagwrite-test-" + std::to_string(getpid());
    const std::string lock = lockfile_path(device);
    // Another program holds the line: the writer waits with the first job it took.
    const int held = open(lock.c_str(), O_CREAT | O_EXCL | O_RDONLY, 0644);
    ASSERT_GE(held, 0);
    close(held);
    constexpr int sent = WRITE_QUEUE_LIMIT + 3;
    // In a child that ends with _exit: its writer thread is still waiting for the line then.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        std::unique_ptr<plc_config> plc = writable_plc("modbus_slave", "serial");
        plc->serial_device = device;
        constexpr int slot = MAX_PLCS - 1;
        queue_tag_write(slot, *plc, 0, "70000");  // does not fit 16 bits: never queued
        uint64_t counts[3] = {plc->shared.writes_refused, plc->shared.writes_dropped, 0};
        for (int i = 0; i < sent; ++i)
            queue_tag_write(slot, *plc, 0, "1");
        counts[1] = plc->shared.writes_dropped;
        counts[2] = plc->shared.writes_refused;
        const bool written = write(report[1], counts, sizeof counts) == sizeof counts;
        _exit(written ? 0 : 1);
    }
    close(report[1]);
    uint64_t counts[3] = {};
    const bool got = read(report[0], counts, sizeof counts) == sizeof counts;
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    unlink(lock.c_str());
    ASSERT_TRUE(got && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(counts[0], 1u) << "the value that does not fit";
    // The writer took none or one of them before waiting for the lock; 64 wait in its queue.
    EXPECT_TRUE(counts[1] == 2 || counts[1] == 3) << counts[1];
    EXPECT_EQ(counts[2], 1u) << "a dropped write is not a refused one";
}
