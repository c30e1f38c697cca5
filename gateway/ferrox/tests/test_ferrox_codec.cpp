// Byte-exact tests of the ferrox protocol codec: checksums, request frames, reply checks and
// lengths, value decoding and write requests.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gateway/ferrox/ferrox.h"
#include "tests/support/hex_text.h"

namespace {

// A reply frame as a PLC would send it: fixed header, data block, both checksums, footer.
std::vector<uint8_t> make_reply(const std::vector<uint8_t>& data, bool tcp)
{
    std::vector<uint8_t> f = {'/',  '_',  'O', 'P', 'L',  'C',  0x00,
                              0xFE, 0x01, 0,   0,   0,    0x4D, 0,
                              0,    0,    0,   0,   0x01, 0x00, static_cast<uint8_t>(data.size()),
                              0};
    auto hs = ferrox_checksum(f);
    f.insert(f.end(), hs.begin(), hs.end());
    f.insert(f.end(), data.begin(), data.end());
    auto ds = ferrox_checksum(data);
    f.insert(f.end(), ds.begin(), ds.end());
    f.push_back(0x5C);
    if (tcp) {
        std::vector<uint8_t> p = {0x01, 0x00, 0x66, 0x00, static_cast<uint8_t>(f.size()), 0};
        f.insert(f.begin(), p.begin(), p.end());
    }
    return f;
}

bool serial_valid(const std::vector<uint8_t>& r)
{
    return ferrox_serial_response_is_valid(r, static_cast<long>(r.size()));
}
bool tcp_valid(const std::vector<uint8_t>& r)
{
    return ferrox_tcp_response_is_valid(r, static_cast<long>(r.size()));
}

TEST(FerroxReplyFrame, ARefusalSaysWhyAndTheAnnouncedBlock)
{
    const auto whole = make_reply({0x0C, 0x00}, false);  // an MI reply, 2-byte block
    const long n = static_cast<long>(whole.size());
    struct row {
        const char* what;
        long length;
        int type_code;
        ferrox_frame_fault fault;
        long announced_block;
    };
    const row rows[] = {
        {"whole", n, FERROX_MI, ferrox_frame_fault::none, 0},
        {"one byte short", n - 1, FERROX_MI, ferrox_frame_fault::block_mismatch, 2},
        {"a block too narrow for the operand", n, FERROX_ML, ferrox_frame_fault::block_mismatch, 2},
        {"shorter than a header", 23, FERROX_MI, ferrox_frame_fault::outside_buffer, 0},
        {"beyond the buffer", n + 1, FERROX_MI, ferrox_frame_fault::outside_buffer, 0},
    };
    for (const row& r : rows) {
        const ferrox_frame_check c = ferrox_check_reply_frame(whole, r.length, r.type_code);
        EXPECT_EQ(c.fault, r.fault) << r.what;
        EXPECT_EQ(c.announced_block, r.announced_block) << r.what;
    }
}

ferrox_write_target target(int type_code, int address)
{
    return ferrox_write_target{type_code, address, "test tag"};
}

}  // namespace

TEST(FerroxChecksum, TwosComplementOfByteSumLowByteFirst)
{
    struct row {
        std::vector<uint8_t> in;
        std::array<uint8_t, 2> sum;
    };
    const std::vector<row> rows = {
        {{'a', 'b', 'c'}, {0xDA, 0xFE}},
        {{}, {0x00, 0x00}},
        {{0x01}, {0xFF, 0xFF}},
        {{0x00, 0x00}, {0x00, 0x00}},
        {std::vector<uint8_t>(257, 0xFF), {0x01, 0x00}},  // sum 65535
        {std::vector<uint8_t>(514, 0xFF), {0x02, 0x00}},  // sum 131070 wraps
    };
    for (const auto& r : rows)
        EXPECT_EQ(ferrox_checksum(r.in), r.sum) << hex(r.in);
}

TEST(FerroxReadRequest, MiTagAtAddress100IsTheKnownFrame)
{
    std::array<uint8_t, 33> serial{};
    build_ferrox_serial_read(serial, FERROX_MI, 100);
    EXPECT_EQ(hex(serial),
              "2F 5F 4F 50 4C 43 00 FE 01 00 00 00 4D 00 00 00 00 00 01 00 06 00 "
              "F1 FC 01 00 03 FF 64 00 99 FE 5C");
    std::array<uint8_t, 39> tcp{};
    build_ferrox_tcp_read(tcp, FERROX_MI, 100);
    EXPECT_EQ(hex(tcp.data(), 6), "01 00 66 00 21 00");
    EXPECT_EQ(hex(tcp.data() + 6, 33), hex(serial));
}

TEST(FerroxReadRequest, AddressAndTypeBytes)
{
    struct row {
        int type, address;
        const char* block;  // the 6-byte data block
    };
    const row rows[] = {
        {FERROX_MI, 0x1234, "01 00 03 FF 34 12"},
        {FERROX_MB, 300, "01 00 01 FF 2C 01"},
        {FERROX_DW, 70000, "01 00 10 FF 70 11"},  // address modulo 65536
        {259, 5, "01 00 03 FF 05 00"},            // type code low byte
        {2, 0, "01 00 02 FF 00 00"},              // undecodable types are still requested
    };
    for (const auto& r : rows) {
        // Stale bytes in the caller's buffer must not survive: the whole frame is written.
        std::array<uint8_t, 33> s;
        std::array<uint8_t, 39> t;
        s.fill(0xAA);
        t.fill(0xAA);
        build_ferrox_serial_read(s, r.type, r.address);
        build_ferrox_tcp_read(t, r.type, r.address);
        EXPECT_EQ(hex(s.data() + 24, 6), r.block) << r.address;
        EXPECT_EQ(hex(t.data() + 30, 6), r.block) << r.address;
        EXPECT_EQ(hex(t.data() + 6, 33), hex(s))
            << "the TCP frame is the serial one behind its prefix";
        // Every frame the builders make is one our own check accepts.
        EXPECT_TRUE(ferrox_serial_response_is_valid(s, 33));
        EXPECT_TRUE(ferrox_tcp_response_is_valid(t, 39));
    }
}

// The serial reader waits for exactly this many bytes of a read reply: a one-byte data
// block for bits, two for MI, four for the 32-bit types; 0 (one read only) for the rest.
TEST(FerroxReplySize, ReadReplyLengthByType)
{
    struct row {
        int type;
        int size;
    };
    for (auto r : {row{FERROX_MB, 28}, row{FERROX_MI, 29}, row{FERROX_ML, 31}, row{FERROX_MF, 31},
                   row{FERROX_DW, 31}, row{2, 0}, row{4, 0}, row{0, 0}, row{-1, 0}})
        EXPECT_EQ(ferrox_read_reply_size(r.type), r.size) << r.type;
    // A valid reply of each decodable type is exactly its expected length.
    EXPECT_EQ(make_reply({0x01}, false).size(), std::size_t(ferrox_read_reply_size(FERROX_MB)));
    EXPECT_EQ(make_reply({0x01, 0x02}, false).size(),
              std::size_t(ferrox_read_reply_size(FERROX_MI)));
    EXPECT_EQ(make_reply({0x01, 0x02, 0x03, 0x04}, false).size(),
              std::size_t(ferrox_read_reply_size(FERROX_DW)));
}

TEST(FerroxReplyCheck, LengthRulesAndChecksums)
{
    const auto one_byte = make_reply({0x03}, false);  // 28 bytes
    ASSERT_EQ(one_byte.size(), 28u);
    EXPECT_TRUE(serial_valid(one_byte));
    EXPECT_FALSE(ferrox_serial_response_is_valid(one_byte, 27));

    // 27 bytes whose checksums would match as far as they can be located.
    std::vector<uint8_t> short27(one_byte.begin(), one_byte.end() - 1);
    EXPECT_FALSE(serial_valid(short27));

    const auto tcp_one = make_reply({0x03}, true);  // 34 bytes
    ASSERT_EQ(tcp_one.size(), 34u);
    EXPECT_TRUE(tcp_valid(tcp_one));
    EXPECT_FALSE(ferrox_tcp_response_is_valid(tcp_one, 33));
    EXPECT_FALSE(ferrox_tcp_response_is_valid(tcp_one, 0));
    EXPECT_FALSE(ferrox_tcp_response_is_valid(tcp_one, -1));

    // A length beyond the buffer is refused, never read.
    EXPECT_FALSE(ferrox_serial_response_is_valid(one_byte, 29));
    EXPECT_FALSE(ferrox_tcp_response_is_valid(tcp_one, 100));
}

TEST(FerroxReplyCheck, OnlyTheChecksumsAreExamined)
{
    const auto good = make_reply({0x18, 0xFC, 0x00, 0x00}, false);
    auto footer = good;
    footer.back() = 0x00;
    EXPECT_TRUE(serial_valid(footer));
    auto start = good;
    start[0] = 'X';  // the start text is covered by the header checksum: fix it up
    auto hs = ferrox_checksum(std::span<const uint8_t>(start).first(22));
    start[22] = hs[0];
    start[23] = hs[1];
    EXPECT_TRUE(serial_valid(start));
    auto tcp = make_reply({0x18, 0xFC}, true);
    tcp[0] = 0x55;  // the prefix is not examined
    tcp[4] = 0x00;
    EXPECT_TRUE(tcp_valid(tcp));

    // Header fields other than the checksum are not examined either: with the header
    // checksum made to fit, any start text, command code or data length passes.
    struct header_change {
        std::size_t offset;
        uint8_t value;
        const char* what;
    };
    for (auto h :
         {header_change{1, '-', "start text"}, header_change{7, 0x00, "fixed byte 7"},
          header_change{12, 0x50, "command code"}, header_change{20, 0x01, "data length low"},
          header_change{21, 0x09, "data length high"}}) {
        for (bool over_tcp : {false, true}) {
            auto r = make_reply({0x18, 0xFC, 0x00, 0x00}, over_tcp);
            const std::size_t at = over_tcp ? 6 : 0;
            r[at + h.offset] = h.value;
            const auto sum = ferrox_checksum(std::span<const uint8_t>(r).subspan(at, 22));
            r[at + 22] = sum[0];
            r[at + 23] = sum[1];
            EXPECT_EQ(over_tcp ? tcp_valid(r) : serial_valid(r), true) << h.what;
        }
    }

    struct corruption {
        std::size_t offset;
        const char* what;
    };
    for (auto c : {corruption{5, "header byte"}, corruption{22, "header checksum low"},
                   corruption{23, "header checksum high"}, corruption{24, "data byte"},
                   corruption{good.size() - 3, "data checksum low"},
                   corruption{good.size() - 2, "data checksum high"}}) {
        auto bad = good;
        bad[c.offset] ^= 0x01;
        EXPECT_FALSE(serial_valid(bad)) << c.what;
        auto bad_tcp = make_reply({0x18, 0xFC, 0x00, 0x00}, true);
        bad_tcp[c.offset + 6] ^= 0x01;
        EXPECT_FALSE(tcp_valid(bad_tcp)) << c.what;
    }
}

TEST(FerroxReplyCheck, StrayByteBehindTheReplyFails)
{
    auto r = make_reply({0x64, 0x00}, false);
    r.push_back(0x00);
    EXPECT_FALSE(serial_valid(r));
    auto t = make_reply({0x64, 0x00}, true);
    t.push_back(0x7E);
    EXPECT_FALSE(tcp_valid(t));
}

// The data checksum is found from the end of what was read, not from the length field: with
// a stray byte behind it, the check sums one byte more (the old checksum's low byte) and
// compares with the next two (old checksum high byte, footer). A zero data block has the
// checksum 00 00, so with a footer of 0x00 the shifted bytes match and the longer reply
// passes; with the usual footer 0x5C they do not.
TEST(FerroxReplyCheck, StrayByteJudgedOnePositionFurtherOn)
{
    struct row {
        uint8_t footer, stray;
        bool valid_with_stray;
    };
    for (auto r : {row{0x00, 0x00, true}, row{0x00, 0x5C, true}, row{0x00, 0xA7, true},
                   row{0x5C, 0x00, false}, row{0x5C, 0x5C, false}, row{0x01, 0x00, false}}) {
        for (bool over_tcp : {false, true}) {
            auto reply = make_reply({0x00, 0x00}, over_tcp);
            reply.back() = r.footer;
            EXPECT_TRUE(over_tcp ? tcp_valid(reply) : serial_valid(reply))
                << "the footer is not examined";
            reply.push_back(r.stray);
            EXPECT_EQ(over_tcp ? tcp_valid(reply) : serial_valid(reply), r.valid_with_stray)
                << hex(reply);
        }
    }
}

TEST(FerroxDecode, ExamplesAndEdges)
{
    struct row {
        int type;
        std::vector<uint8_t> data;
        const char* text;  // nullptr: no value
    };
    const std::vector<row> rows = {
        {FERROX_MB, {0x03}, "true"},
        {FERROX_MB, {0x02}, "false"},
        {FERROX_MB, {0xFE}, "false"},
        {FERROX_MB, {0x01}, "true"},
        {FERROX_MI, {0x18, 0xFC}, "-1000"},
        {FERROX_MI, {0xFF, 0x7F}, "32767"},
        {FERROX_MI, {0x00, 0x80}, "-32768"},
        {FERROX_ML, {0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
        {FERROX_ML, {0x78, 0x56, 0x34, 0x12}, "305419896"},
        {FERROX_ML, {0x00, 0x00, 0x00, 0x80}, "-2147483648"},
        {FERROX_DW, {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
        {FERROX_DW, {0x01, 0x00, 0x00, 0x00}, "1"},
        {FERROX_MF, {0x80, 0x3F, 0x00, 0x00}, "1.000000"},
        {FERROX_MF, {0xC0, 0x3F, 0x00, 0x00}, "1.500000"},
        {FERROX_MF, {0x20, 0xC1, 0x00, 0x00}, "-10.000000"},
        {FERROX_MF, {0x49, 0x40, 0xDB, 0x0F}, "3.141593"},
        {2, {0x01, 0x02, 0x03, 0x04}, nullptr},
        {4, {0x01, 0x02, 0x03, 0x04}, nullptr},
        {0, {0x01, 0x02, 0x03, 0x04}, nullptr},
        {FERROX_ML, {0x01, 0x02, 0x03}, nullptr},  // fewer bytes than the type needs
        {FERROX_MB, {}, nullptr},
    };
    for (const auto& r : rows) {
        const auto v = decode_ferrox_value(r.type, r.data);
        if (!r.text) {
            EXPECT_FALSE(v.has_value()) << r.type << " " << hex(r.data);
            continue;
        }
        ASSERT_TRUE(v.has_value()) << r.type << " " << hex(r.data);
        EXPECT_EQ(v->type_code, r.type);
        std::array<char, 256> text{};
        ferrox_value_text(*v, text);
        EXPECT_STREQ(text.data(), r.text) << r.type << " " << hex(r.data);
    }
}

TEST(FerroxDecode, ValueOfAValidReplyAtTheDataOffset)
{
    const auto serial = make_reply({0x18, 0xFC, 0xAA, 0xBB}, false);
    ASSERT_TRUE(serial_valid(serial));
    auto v = decode_ferrox_value(FERROX_MI, std::span<const uint8_t>(serial).subspan(24));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->integer, -1000);
    const auto tcp = make_reply({0x80, 0x3F, 0x00, 0x00}, true);
    ASSERT_TRUE(tcp_valid(tcp));
    v = decode_ferrox_value(FERROX_MF, std::span<const uint8_t>(tcp).subspan(30));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->real, 1.0f);
}

TEST(FerroxWrite, ShortMiExampleSerialAndTcp)
{
    std::array<uint8_t, 37> s{};
    ASSERT_EQ(build_ferrox_serial_short_write(s, target(FERROX_MI, 100), "1000"),
              ferrox_write_refusal::none);
    EXPECT_EQ(hex(s),
              "2F 5F 4F 50 4C 43 00 FE 01 00 00 00 50 00 00 00 00 00 01 00 0A 00 EA FC "
              "00 00 01 00 03 01 64 00 E8 03 AC FE 5C");
    std::array<uint8_t, 43> t{};
    ASSERT_EQ(build_ferrox_tcp_short_write(t, target(FERROX_MI, 100), "1000"),
              ferrox_write_refusal::none);
    EXPECT_EQ(hex(t.data(), 6), "01 00 66 00 25 00");
    EXPECT_EQ(hex(t.data() + 6, 37), hex(s));
}

TEST(FerroxWrite, LongFrameLayoutAndHeaderChecksum)
{
    const auto to = target(FERROX_ML, 0x0102);
    std::array<uint8_t, 39> s{};
    ASSERT_EQ(build_ferrox_serial_long_write(s, to, "-1"), ferrox_write_refusal::none);
    EXPECT_EQ(hex(s.data(), 24),
              "2F 5F 4F 50 4C 43 00 FE 01 00 00 00 50 00 00 00 00 00 01 00 "
              "0C 00 E8 FC");
    EXPECT_EQ(hex(s.data() + 24, 12), "00 00 01 00 05 01 02 01 FF FF FF FF");
    EXPECT_EQ(s[38], 0x5C);
    EXPECT_TRUE(ferrox_serial_response_is_valid(s, 39));
    std::array<uint8_t, 45> t{};
    ASSERT_EQ(build_ferrox_tcp_long_write(t, to, "-1"), ferrox_write_refusal::none);
    EXPECT_EQ(hex(t.data(), 6), "01 00 66 00 27 00");
    EXPECT_EQ(hex(t.data() + 6, 39), hex(s));
}

TEST(FerroxWrite, ValueTexts)
{
    struct row {
        int type;
        const char* text;
        const char* value;  // the value bytes of the block
    };
    const row rows[] = {
        {FERROX_MB, "True", "01 00"},
        {FERROX_MB, "true", "01 00"},
        {FERROX_MB, "TRUE", "01 00"},
        {FERROX_MB, "\"true\"", "01 00"},
        {FERROX_MB, "\"True\"", "01 00"},
        {FERROX_MB, "1", "00 00"},
        {FERROX_MB, "yes", "00 00"},
        {FERROX_MB, "TRUE ", "00 00"},
        {FERROX_MB, "\"true", "00 00"},
        {FERROX_MB, "\"", "00 00"},
        {FERROX_MB, "", "00 00"},
        {FERROX_MI, "-2", "FE FF"},
        {FERROX_MI, "70000", "70 11"},  // 0x11170: low 16 bits
        {FERROX_MI, "  +12abc", "0C 00"},
        {FERROX_MI, "abc", "00 00"},
        {FERROX_MI, "99999999999", "FF FF"},  // limited to 2147483647, low 16 bits
        {FERROX_ML, "-1", "FF FF FF FF"},
        {FERROX_ML, "305419896", "78 56 34 12"},
        {FERROX_ML, "99999999999", "FF FF FF 7F"},
        {FERROX_ML, "-99999999999", "00 00 00 80"},
        {FERROX_DW, "4294967295", "FF FF FF FF"},
        {FERROX_DW, "4294967296", "FF FF FF FF"},
        {FERROX_DW, "3000000000", "00 5E D0 B2"},
        {FERROX_DW, "x", "00 00 00 00"},
        {FERROX_MF, "1.5", "C0 3F 00 00"},
        {FERROX_MF, "10", "20 41 00 00"},
        {FERROX_MF, "junk", "00 00 00 00"},
    };
    for (const auto& r : rows) {
        const auto to = target(r.type, 7);
        std::string got;
        if (r.type <= FERROX_MI) {
            std::array<uint8_t, 37> s{};
            ASSERT_EQ(build_ferrox_serial_short_write(s, to, r.text), ferrox_write_refusal::none)
                << r.text;
            got = hex(s.data() + 32, 2);
            EXPECT_TRUE(ferrox_serial_response_is_valid(s, 37));
        } else {
            std::array<uint8_t, 39> s{};
            ASSERT_EQ(build_ferrox_serial_long_write(s, to, r.text), ferrox_write_refusal::none)
                << r.text;
            got = hex(s.data() + 32, 4);
            EXPECT_TRUE(ferrox_serial_response_is_valid(s, 39));
        }
        EXPECT_EQ(got, r.value) << "type " << r.type << " text [" << r.text << "]";
    }
}

TEST(FerroxWrite, TypeWithoutWriteBlockIsRefusedAndNothingIsBuilt)
{
    for (int type : {0, 2, 4, 6, 8, 15, 17, 255, -1}) {
        EXPECT_FALSE(ferrox_has_short_write(type)) << type;
        EXPECT_FALSE(ferrox_has_long_write(type)) << type;
        const auto to = target(type, 100);
        std::array<uint8_t, 37> ss;
        std::array<uint8_t, 43> ts;
        std::array<uint8_t, 39> sl;
        std::array<uint8_t, 45> tl;
        for (auto* b : {ss.data(), ts.data(), sl.data(), tl.data()})
            std::memset(b, 0xAA, 37);
        EXPECT_EQ(build_ferrox_serial_short_write(ss, to, "1"),
                  ferrox_write_refusal::unwritable_type)
            << type;
        EXPECT_EQ(build_ferrox_tcp_short_write(ts, to, "1"), ferrox_write_refusal::unwritable_type)
            << type;
        EXPECT_EQ(build_ferrox_serial_long_write(sl, to, "1"),
                  ferrox_write_refusal::unwritable_type)
            << type;
        EXPECT_EQ(build_ferrox_tcp_long_write(tl, to, "1"), ferrox_write_refusal::unwritable_type)
            << type;
        EXPECT_EQ(hex(ss), hex(std::array<uint8_t, 37>{}));
        EXPECT_EQ(hex(tl), hex(std::array<uint8_t, 45>{}));
    }
    // A writable code given to the other size's builder is refused as well.
    std::array<uint8_t, 37> s{};
    EXPECT_EQ(build_ferrox_serial_short_write(s, target(FERROX_ML, 1), "1"),
              ferrox_write_refusal::unwritable_type);
    std::array<uint8_t, 39> l{};
    EXPECT_EQ(build_ferrox_serial_long_write(l, target(FERROX_MB, 1), "1"),
              ferrox_write_refusal::unwritable_type);
    // And the predicates the callers choose the builder by agree with the builders.
    for (int type : {FERROX_MB, FERROX_MI}) {
        EXPECT_TRUE(ferrox_has_short_write(type)) << type;
        EXPECT_FALSE(ferrox_has_long_write(type)) << type;
    }
    for (int type : {FERROX_ML, FERROX_MF, FERROX_DW}) {
        EXPECT_FALSE(ferrox_has_short_write(type)) << type;
        EXPECT_TRUE(ferrox_has_long_write(type)) << type;
    }
}

// What a write puts on the wire, sent back by a PLC as a reply's data block, decodes to the
// value that was written.
TEST(FerroxRoundTrip, EveryTypeReadsBackWhatWasWritten)
{
    struct row {
        int type;
        const char* text;
    };
    const row rows[] = {
        {FERROX_MB, "true"},        {FERROX_MB, "false"},      {FERROX_MI, "0"},
        {FERROX_MI, "-1000"},       {FERROX_MI, "32767"},      {FERROX_MI, "-32768"},
        {FERROX_ML, "-2147483648"}, {FERROX_ML, "2147483647"}, {FERROX_ML, "-7"},
        {FERROX_DW, "4294967295"},  {FERROX_DW, "3000000000"}, {FERROX_DW, "0"},
        {FERROX_MF, "1.5"},         {FERROX_MF, "-273.15"},    {FERROX_MF, "3.4e38"},
        {FERROX_MF, "1e-30"},
    };
    for (const auto& r : rows) {
        const auto to = target(r.type, 42);
        std::vector<uint8_t> block;
        if (r.type <= FERROX_MI) {
            std::array<uint8_t, 43> t{};
            ASSERT_EQ(build_ferrox_tcp_short_write(t, to, r.text), ferrox_write_refusal::none);
            block.assign(t.begin() + 30 + 8, t.begin() + 30 + 10);
        } else {
            std::array<uint8_t, 45> t{};
            ASSERT_EQ(build_ferrox_tcp_long_write(t, to, r.text), ferrox_write_refusal::none);
            block.assign(t.begin() + 30 + 8, t.begin() + 30 + 12);
        }
        const auto reply = make_reply(block, true);
        ASSERT_TRUE(tcp_valid(reply));
        const auto v = decode_ferrox_value(r.type, std::span<const uint8_t>(reply).subspan(30));
        ASSERT_TRUE(v) << r.text;
        switch (r.type) {
            case FERROX_MB:
                EXPECT_EQ(v->bit, std::string(r.text) == "true");
                break;
            case FERROX_MI:
            case FERROX_ML:
                EXPECT_EQ(v->integer, std::stol(r.text)) << r.text;
                break;
            case FERROX_DW:
                EXPECT_EQ(v->unsigned_integer, std::stoul(r.text)) << r.text;
                break;
            case FERROX_MF:
                EXPECT_EQ(v->real, std::stof(r.text)) << r.text;
                break;
        }
    }
}
