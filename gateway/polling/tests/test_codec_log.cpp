// The codecs' results said in the log by the pollers: the refusal an operator reads, the
// diagnostics of a refused reply, and silence at the daemon's verbosity.
#include <gtest/gtest.h>

#include <syslog.h>

#include <array>
#include <string>
#include <vector>

#include "gateway/polling/codec_log.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"

namespace {

// Feeds hand-built ferrox and Modbus frames to the logging wrappers and compares the captured log
// text with the exact lines expected. The fixture empties the capture before a test and puts the
// verbosity back after it, because both outlive a single test. Tests that expect diagnostics raise
// the verbosity first, while the last one leaves it at the default and expects an empty log.
// Within a test the capture keeps growing until it is cleared, so the place of a clear decides
// which calls a check covers.
struct CodecLog : ::testing::Test {
    void SetUp() override { clear_captured_log(); }
    void TearDown() override { set_configured_verbosity(DEFAULT_VERBOSITY); }
};

// A serial MI reply frame of 12, with the header's block length and both checksums right.
std::vector<uint8_t> ferrox_mi_reply()
{
    // The header is 22 bytes, and its last two, 2 and 0, give the data block length low byte
    // first. With two checksum bytes, two data bytes, two more checksum bytes and the closing 0x5C
    // the frame has 29 bytes.
    std::vector<uint8_t> f = {'/', '_',  'O', 'P', 'L', 'C', 0x00, 0xFE, 0x01, 0, 0,
                              0,   0x4D, 0,   0,   0,   0,   0,    0x01, 0x00, 2, 0};
    const auto hs = ferrox_checksum(f);
    f.insert(f.end(), hs.begin(), hs.end());
    const std::vector<uint8_t> data = {0x0C, 0x00};
    f.insert(f.end(), data.begin(), data.end());
    const auto ds = ferrox_checksum(data);
    f.insert(f.end(), ds.begin(), ds.end());
    f.push_back(0x5C);
    return f;
}

TEST_F(CodecLog, AnUnwritableFerroxTagIsNamedAtInfo)
{
    struct row {
        ferrox_write_target to;
        const char* text;
    };
    const row rows[] = {
        {{2, 100, "pump"},
         "FERROX: tag pump has operand type code 2, which cannot be written; nothing sent\n"},
        {{4, 1, ""},
         "FERROX: tag (unnamed) has operand type code 4, which cannot be written; nothing sent\n"},
    };
    for (const row& r : rows) {
        clear_captured_log();
        std::array<uint8_t, FERROX_SHORT_WRITE_SERIAL_SIZE> req{};
        // The refusal comes from the real builder, so the row also checks that this type code is
        // refused.
        const ferrox_write_refusal refusal = build_ferrox_serial_short_write(req, r.to, "1");
        log_ferrox_write_refusal(r.to, refusal);
        const std::vector<logged> got = captured_records();
        // Stops the test here on a wrong count, since the next lines index the first record.
        ASSERT_EQ(got.size(), 1u) << r.text;
        EXPECT_EQ(got[0].text, r.text);
        EXPECT_EQ(got[0].priority, LOG_INFO);
    }
    // The last row's record is still captured, so a size of 1 means this call added nothing.
    log_ferrox_write_refusal(rows[0].to, ferrox_write_refusal::none);
    EXPECT_EQ(captured_log().size(), 1u) << "a built request is no refusal";
}

TEST_F(CodecLog, AFerroxReplyNotWholeIsSaidWithItsAnnouncedBlock)
{
    const auto reply = ferrox_mi_reply();
    const long n = static_cast<long>(reply.size());
    set_configured_verbosity(3);
    EXPECT_TRUE(logged_ferrox_reply_is_whole(reply, n, FERROX_MI));
    EXPECT_TRUE(captured_log().empty());
    // 28 bytes reach through the data checksum but lack the closing 0x5C.
    EXPECT_FALSE(logged_ferrox_reply_is_whole(reply, n - 1, FERROX_MI));
    EXPECT_FALSE(logged_ferrox_reply_is_whole(reply, 10, FERROX_MI));  // no header: not said
    // Comparing the whole list shows that the 10-byte call added no line of its own.
    EXPECT_EQ(captured_log(), std::vector<std::string>{"ferrox reply refused, 28 bytes do not "
                                                       "hold the announced 2-byte data block\n"});
}

TEST_F(CodecLog, AModbusRtuReplyIsSaidByItsFault)
{
    std::array<uint8_t, 8> frame{};
    build_modbus_rtu_read(frame, 1, 3, 0, 1);  // any frame with its CRC
    set_configured_verbosity(5);
    // The buffer holds all 8 bytes; the length passed in is what makes the reply too short.
    EXPECT_FALSE(logged_modbus_rtu_response_is_valid(frame, 5));
    EXPECT_EQ(captured_log(), std::vector<std::string>{"modbus response too short\n"});
    clear_captured_log();
    // Flipping one bit breaks the CRC match, and the same flip further down restores the frame.
    frame[2] ^= 1;
    EXPECT_FALSE(logged_modbus_rtu_response_is_valid(frame, 8));
    const std::vector<std::string> log = captured_log();
    ASSERT_FALSE(log.empty());
    // Only the last line is compared, so other diagnostics may come before the verdict.
    EXPECT_EQ(log.back(), "MODBUS checksums NOT matching\n");
    frame[2] ^= 1;
    clear_captured_log();
    EXPECT_TRUE(logged_modbus_rtu_response_is_valid(frame, 8));
    EXPECT_EQ(captured_log().back(), "MODBUS checksums matching\n");
    clear_captured_log();
    EXPECT_FALSE(logged_modbus_rtu_response_is_valid(frame, 9));  // beyond the buffer: not read
    EXPECT_TRUE(captured_log().empty());
}

// Requests, checks, decoding and writes are silent at the daemon's verbosity: their messages
// are debug output only, so a router polling for years does not fill its log.
TEST_F(CodecLog, NormalOperationWritesNoMessage)
{
    for (int type : {FERROX_MB, FERROX_MI, FERROX_ML, FERROX_MF, FERROX_DW}) {
        const ferrox_write_target to{type, 100, "t"};
        log_ferrox_write_request(to, "1");
        const auto reply = ferrox_mi_reply();
        logged_ferrox_reply_is_whole(reply, static_cast<long>(reply.size()), FERROX_MI);
        // Offset 24 skips the header and its checksum. Four-byte types therefore read 0C 00 and
        // the two data checksum bytes; the number is meaningless, but it decodes.
        const auto v = decode_ferrox_value(type, std::span<const uint8_t>(reply).subspan(24));
        ASSERT_TRUE(v);
        log_ferrox_value(*v);
    }
    for (const char* data_format : {"8bit_int", "16bit_int_low_first", "32bit_float1234"}) {
        std::array<uint8_t, MODBUS_RTU_LONG_WRITE_SIZE> rtu{};
        build_modbus_rtu_long_write(rtu, modbus_write_target{1, 16, 3, data_format, "t"}, "7");
        log_modbus_write_request(rtu, false);
        // The results are ignored here, as only silence is checked.
        logged_modbus_rtu_response_is_valid(rtu, static_cast<long>(rtu.size()));
        logged_modbus_tcp_response_is_valid(17);
        logged_modbus_read_quantity(data_format);
        logged_modbus_read_reply_size(data_format);
        std::array<char, MODBUS_VALUE_TEXT_SIZE> text{};
        logged_parse_modbus_rtu_value(rtu, 9, 3, data_format, text);
        logged_parse_modbus_tcp_value(rtu, 13, 3, data_format, text);
    }
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty log.
    EXPECT_TRUE(captured_log().empty()) << captured_log().front();
}

}  // namespace
