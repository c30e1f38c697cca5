// The 64-bit formats, texts and register bits against bytes built here from known values:
// IEEE 754 and two's-complement bytes written out by hand or taken from the host's own
// representation (memcpy, reversed on a little-endian host), then laid out by the byte
// order's name as the documentation defines it: wire byte i holds byte name[i] of the
// value, 1 the most significant.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gateway/modbus/formats.h"
#include "gateway/modbus/modbus.h"
#include "tests/support/hex_text.h"

namespace {

using bytes = std::vector<uint8_t>;

// The value's eight bytes, most significant first, from the host's representation.
template <class T>
bytes big_endian(T v)
{
    // memcpy takes a fixed eight bytes, so a narrower argument such as a plain int would be read
    // past its end. Callers therefore spell the type out, as in int64_t{-2}.
    static_assert(sizeof(T) == 8);
    bytes b(8);
    std::memcpy(b.data(), &v, 8);
    // A little-endian host stores int64_t{-2} as FE FF ... FF; the reversal brings the sign byte
    // to the front. On a big-endian host the bytes are in order already.
    if constexpr (std::endian::native == std::endian::little)
        std::reverse(b.begin(), b.end());
    return b;
}

// The wire bytes of a value by the byte order's name.
bytes laid_out(const bytes& be, const char* order)
{
    bytes wire(8);
    // The digits count from 1, so '2' in order[0] picks be[1]. Under "21436587" the bytes 01 02 03
    // 04 05 06 07 08 go out as 02 01 04 03 06 05 08 07.
    for (std::size_t i = 0; i < 8; ++i)
        wire[i] = be[static_cast<std::size_t>(order[i] - '1')];
    return wire;
}

// In turn: most significant byte first, all eight reversed, the two bytes of each register
// swapped, and the four registers reversed with their bytes kept in order. The tests append these
// names to a prefix such as "64bit_int" to get a format's full name.
constexpr const char* ORDERS[] = {"12345678", "87654321", "21436587", "78563412"};

const modbus_format& format(const std::string& name)
{
    const modbus_format* f = find_modbus_format(name);
    EXPECT_NE(f, nullptr) << name;
    return *f;
}

// The Modbus CRC worked out one bit at a time, so that the frames built here do not lean on the
// CRC code of the gateway under test.
uint16_t crc_bitwise(const bytes& d)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t b : d) {
        crc ^= b;
        // The CRC runs least significant bit first: a set low bit is shifted out and the reflected
        // polynomial 0xA001 is folded in, a clear one is only shifted out.
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

bytes with_crc(bytes body)
{
    // The body is taken by value, so the caller's bytes stay as they are. The CRC goes out low
    // byte first, unlike the registers' usual order: 0x1234 would be appended as 34 12.
    const uint16_t c = crc_bitwise(body);
    body.push_back(static_cast<uint8_t>(c & 0xFF));
    body.push_back(static_cast<uint8_t>(c >> 8));
    return body;
}

}  // namespace

TEST(ModbusWide, HandWrittenBytesAreWhatTheHostsRepresentationGives)
{
    // The test's own byte source checked against values written out by hand.
    EXPECT_EQ(hex(big_endian(1.5)), "3F F8 00 00 00 00 00 00");
    // The sign bit and the biased exponent 1024 (0x400) make C0 0, and the fraction is zero. For
    // 1.5 the exponent is 1023 (0x3FF) and the fraction's top bit is set, hence 3F F8.
    EXPECT_EQ(hex(big_endian(-2.0)), "C0 00 00 00 00 00 00 00");
    EXPECT_EQ(hex(big_endian(int64_t{-2})), "FF FF FF FF FF FF FF FE");
    EXPECT_EQ(hex(big_endian(std::numeric_limits<int64_t>::min())), "80 00 00 00 00 00 00 00");
    EXPECT_EQ(hex(big_endian(uint64_t{0x0102030405060708})), "01 02 03 04 05 06 07 08");
    // Eight different bytes show where each one lands, so a slip in laid_out cannot hide behind
    // equal neighbours.
    EXPECT_EQ(hex(laid_out(big_endian(uint64_t{0x0102030405060708}), "78563412")),
              "07 08 05 06 03 04 01 02");
}

TEST(ModbusWide, IntegersInEveryByteOrder)
{
    // 0 and -1 have the same bytes in every order and test only the sign handling;
    // 0x0102030405060708 and the long negative number are the ones that catch a wrong order.
    const int64_t ints[] = {0,
                            -1,
                            1,
                            -2,
                            0x0102030405060708,
                            -1234567890123456789,
                            std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max()};
    // 0x8000000000000000 has the very bytes of the smallest int64_t, so it must come back as 2^63
    // here and as a negative number from the signed format.
    const uint64_t uints[] = {0, 1, 0x8000000000000000u, 0x0102030405060708u,
                              std::numeric_limits<uint64_t>::max()};
    for (const char* order : ORDERS) {
        for (int64_t v : ints) {
            const bytes wire = laid_out(big_endian(v), order);
            const auto n = modbus_number_of(format(std::string("64bit_int") + order), wire);
            // ASSERT rather than EXPECT: it leaves the test before an empty optional is
            // dereferenced below.
            ASSERT_TRUE(n) << order << " " << v;
            EXPECT_EQ(n->kind, modbus_number::form::signed_integer);
            EXPECT_EQ(n->integer, v) << order << " " << hex(wire);
        }
        for (uint64_t v : uints) {
            const bytes wire = laid_out(big_endian(v), order);
            const auto n = modbus_number_of(format(std::string("64bit_uint") + order), wire);
            ASSERT_TRUE(n) << order << " " << v;
            EXPECT_EQ(n->kind, modbus_number::form::unsigned_integer);
            EXPECT_EQ(n->unsigned_integer, v) << order << " " << hex(wire);
        }
    }
}

TEST(ModbusWide, FloatsInEveryByteOrderWithTheEdges)
{
    // The smallest denormal has only its last bit set and the infinities have an empty fraction,
    // so a lost or misplaced byte changes the value. -0.0 differs from zero in the sign bit alone.
    const double values[] = {1.5,
                             -2.0,
                             0.1,
                             -0.0,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::lowest(),
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (const char* order : ORDERS) {
        const modbus_format& f = format(std::string("64bit_float") + order);
        for (double v : values) {
            const bytes wire = laid_out(big_endian(v), order);
            const auto n = modbus_number_of(f, wire);
            ASSERT_TRUE(n) << order << " " << v;
            EXPECT_EQ(n->kind, modbus_number::form::real);
            // Compared as bits because -0.0 == 0.0 holds for doubles, and a lost sign would pass
            // unnoticed.
            EXPECT_EQ(std::bit_cast<uint64_t>(n->real), std::bit_cast<uint64_t>(v))
                << order << " " << hex(wire);
        }
        // A NaN is checked apart from the table since it is unequal even to itself; isnan asks
        // only that it is still a NaN after the reordering.
        const auto nan = modbus_number_of(f, laid_out({0x7F, 0xF8, 0, 0, 0, 0, 0, 1}, order));
        ASSERT_TRUE(nan);
        EXPECT_TRUE(std::isnan(nan->real)) << order;
        // Seven bytes cannot make the value.
        EXPECT_FALSE(modbus_number_of(f, bytes(7, 0)));
    }
}

TEST(ModbusWide, WritesGiveTheBytesTheReadsTake)
{
    // The format is a prefix to which each byte order is appended, and the expected bytes are
    // given most significant first, so one row serves all four orders.
    struct row {
        const char* format;
        const char* text;
        bytes be;  // nothing: refused
    };
    // The refused integers lie just outside their ranges: 9223372036854775808 is one above the
    // int64_t maximum, 18446744073709551616 one above the uint64_t maximum, and -1 one below zero.
    // "1.5x" starts as a good number but has a character left over.
    const row rows[] = {
        {"64bit_int", "-9223372036854775808", big_endian(std::numeric_limits<int64_t>::min())},
        {"64bit_int", "9223372036854775807", big_endian(std::numeric_limits<int64_t>::max())},
        {"64bit_int", "-2", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"64bit_int", "9223372036854775808", {}},
        {"64bit_uint", "18446744073709551615", bytes(8, 0xFF)},
        {"64bit_uint", "18446744073709551616", {}},
        {"64bit_uint", "-1", {}},
        {"64bit_float", "1.5", {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
        {"64bit_float", "-2", {0xC0, 0, 0, 0, 0, 0, 0, 0}},
        {"64bit_float", "1.5x", {}},
    };
    for (const char* order : ORDERS) {
        for (const row& r : rows) {
            const modbus_format& f = format(std::string(r.format) + order);
            const auto got = modbus_wide_write_data(f, r.text);
            if (r.be.empty()) {
                EXPECT_FALSE(got) << r.format << order << " " << r.text;
                continue;
            }
            ASSERT_TRUE(got) << r.format << order << " " << r.text;
            // laid_out also supplies the wire bytes for the read tests above, so a write that
            // matches here is one the reads turn back into the same value.
            EXPECT_EQ(hex(*got), hex(laid_out(r.be, order))) << r.format << order << " " << r.text;
        }
    }
}

TEST(ModbusText, CharactersByRegisterByteOrderTrailingPaddingCut)
{
    // The registers decide how many bytes are read, two for each, whatever the size of the data. A
    // text of nullopt means the read must be refused, which is not the same as the empty text of a
    // register that holds only padding.
    struct row {
        const char* format;
        bytes data;
        int registers;
        std::optional<std::string> text;
    };
    // In the low-first row the wire bytes B A NUL C become A B C NUL once each pair is swapped,
    // and the cut then removes the NUL. Without the swap the NUL would stand inside the text and
    // be kept.
    const row rows[] = {
        {"string_hi_first", {'A', 'B', 'C', 0}, 2, "ABC"},  // odd length: one NUL pad
        {"string_low_first", {'B', 'A', 0, 'C'}, 2, "ABC"},
        {"string_hi_first", {'O', 'K', ' ', ' ', 0, 0}, 3, "OK"},
        {"string_hi_first", {' ', 'A', 0, 'B'}, 2, std::string(" A\0B", 4)},  // inner kept
        {"string_hi_first", {0, 0}, 1, ""},
        {"string_hi_first",
         {0xFF, 'A'},
         1,
         "\xFF"
         "A"},                                                           // bytes as they came
        {"string_hi_first", {'A', 'B', 'C', 'D', 'E', 'F'}, 2, "ABCD"},  // only its registers
        {"string_hi_first", {'A', 'B', 'C'}, 2, std::nullopt},           // cut short
    };
    for (const row& r : rows) {
        std::array<char, MODBUS_TEXT_BYTES_MAX> out{};
        const auto n = modbus_text_of(format(r.format), r.data, r.registers, out);
        if (!r.text) {
            EXPECT_FALSE(n) << hex(r.data);
            continue;
        }
        ASSERT_TRUE(n) << hex(r.data);
        // The string is built with its length, because a NUL inside the text would end a plain C
        // string early and " A\0B" would shrink to " A".
        EXPECT_EQ(std::string(out.data(), *n), *r.text) << r.format << " " << hex(r.data);
    }
    // The longest text: 64 registers.
    bytes full(MODBUS_TEXT_BYTES_MAX, 'x');
    std::array<char, MODBUS_TEXT_BYTES_MAX> out{};
    // The text has no trailing NUL or space to cut, so the whole 128 bytes come back and fill the
    // output exactly, with no room taken for a terminator.
    EXPECT_EQ(modbus_text_of(format("string_hi_first"), full, 64, out), MODBUS_TEXT_BYTES_MAX);
}

TEST(ModbusText, WritesArePaddedWithNulsToTheLength)
{
    std::array<uint8_t, MODBUS_TEXT_BYTES_MAX> out{};
    auto n = modbus_text_write_data(format("string_hi_first"), "ABC", 3, out);
    ASSERT_TRUE(n);
    EXPECT_EQ(hex(out.data(), *n), "41 42 43 00 00 00");
    // The same buffer is used again, so only the first n bytes count; what lies after them is left
    // from the call before. Padding comes before swapping: A B C NUL goes out as B A NUL C.
    n = modbus_text_write_data(format("string_low_first"), "ABC", 2, out);
    ASSERT_TRUE(n);
    EXPECT_EQ(hex(out.data(), *n), "42 41 00 43");
    // Five characters do not fit two registers, and the write is refused instead of being cut to
    // "ABCD". The next line is refused for its format, although two characters would fit one
    // register.
    EXPECT_FALSE(modbus_text_write_data(format("string_hi_first"), "ABCDE", 2, out));
    EXPECT_FALSE(modbus_text_write_data(format("64bit_int12345678"), "AB", 1, out));
}

TEST(ModbusBit, RegisterByItsByteOrderThenTheBit)
{
    const modbus_format& hi = format("16bit_uint_hi_first");
    const modbus_format& lo = format("16bit_int_low_first");
    // Both orders must give 0x8001 from mirrored bytes. The two refusals that follow are for one
    // byte, which is half a register, and for a format of 32 bits.
    EXPECT_EQ(modbus_register_of(hi, bytes{0x80, 0x01}), 0x8001);
    EXPECT_EQ(modbus_register_of(lo, bytes{0x01, 0x80}), 0x8001);
    EXPECT_FALSE(modbus_register_of(hi, bytes{0x80}));
    EXPECT_FALSE(modbus_register_of(format("32bit_int1234"), bytes{0, 0, 0, 1}));
    // Bits count from 0 at the least significant end, so 15 is the register's top bit. Setting bit
    // 3 of 0x8001 adds 0x0008 and gives 0x8009; setting it again changes nothing.
    EXPECT_EQ(modbus_with_bit(0x0001, 15, true), 0x8001);
    EXPECT_EQ(modbus_with_bit(0x8001, 15, false), 0x0001);
    EXPECT_EQ(modbus_with_bit(0x8001, 0, false), 0x8000);
    EXPECT_EQ(modbus_with_bit(0x8001, 3, true), 0x8009);
    EXPECT_EQ(modbus_with_bit(0x8009, 3, true), 0x8009);
}

TEST(ModbusLayout, RegistersAndReplyLengthOfTheLongFormats)
{
    // The length is in registers and matters only to the string formats; the others have a fixed
    // size and pass 0.
    struct row {
        const char* format;
        int length;
        int registers;
        int reply;
    };
    // "87654321" holds "32": the plain rule would ask for two registers.
    const row rows[] = {
        {"64bit_int87654321", 0, 4, 13},
        {"64bit_float12345678", 0, 4, 13},
        {"64bit_uint78563412", 0, 4, 13},
        {"string_hi_first", 5, 5, 15},
        {"string_low_first", 64, 64, 133},
        {"32bit_float1234", 0, 2, 9},
        {"16bit_int_hi_first", 0, 1, 7},
        {"8bit_uint", 0, 1, 6},
        {"16bit", 0, 1, 7},
    };
    // For the 64-bit and string rows the reply is five bytes of frame and two for each register: 5
    // + 2 * 4 = 13, and 5 + 2 * 64 = 133 for the longest text.
    for (const row& r : rows) {
        EXPECT_EQ(modbus_tag_quantity(r.format, r.length), r.registers) << r.format;
        EXPECT_EQ(modbus_tag_reply_size(r.format, r.length), r.reply) << r.format;
    }
    EXPECT_LE(std::size_t(modbus_tag_reply_size("string_hi_first", 64)), MODBUS_RTU_REPLY_SIZE);
    // The plain decoder knows none of them: its texts stay the 18 formats'.
    std::array<char, MODBUS_VALUE_TEXT_SIZE> text{};
    // The frame is whole and its CRC is right, so an empty text can only come from the format's
    // name and not from a damaged reply.
    const bytes reply = with_crc({1, 3, 8, 0, 0, 0, 0, 0, 0, 0, 7});
    parse_modbus_rtu_value(reply, long(reply.size()), 3, "64bit_int12345678", text);
    EXPECT_EQ(text[0], '\0');
}

TEST(ModbusLayout, DataBytesByTheReplysByteCount)
{
    const bytes rtu = with_crc({1, 3, 4, 0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(hex(modbus_rtu_data(rtu, long(rtu.size()))), "11 22 33 44");
    // Six of the nine bytes came. The last two are taken for the CRC, which leaves four, and three
    // of those are the unit, function and byte count.
    EXPECT_EQ(hex(modbus_rtu_data(rtu, 6)), "11");  // the CRC closes what came
    const bytes tcp = {0, 1, 0, 0, 0, 7, 1, 3, 4, 0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(hex(modbus_tcp_data(tcp, long(tcp.size()))), "11 22 33 44");
    // The byte count claims four data bytes, but eleven received bytes less the nine before the
    // data leave two.
    EXPECT_EQ(hex(modbus_tcp_data(tcp, 11)), "11 22");  // what came, not what was claimed
    EXPECT_TRUE(modbus_tcp_data(tcp, 0).empty());
}

TEST(ModbusFault, WhyAReadGaveNoValue)
{
    // The length stands for what the read returned, apart from the buffer's size, so that 0 and -1
    // can be tested as well.
    struct row {
        const char* what;
        bytes reply;
        long length;
        modbus_fault kind;
        int code;
    };
    // Seven bytes for one register: unit, function, byte count, two of data and two of CRC. Index
    // 6 is thus the CRC's last byte, and flipping one bit there leaves the data itself intact.
    const bytes good = with_crc({1, 3, 2, 0, 42});
    bytes bad_crc = good;
    bad_crc[6] ^= 0x01;
    const row rows[] = {
        {"nothing", {}, 0, modbus_fault::no_reply, 0},
        {"read error", {}, -1, modbus_fault::no_reply, 0},
        {"exception 02", with_crc({1, 0x83, 2}), 5, modbus_fault::exception, 2},
        {"exception with a broken CRC", {1, 0x83, 2, 0, 0}, 5, modbus_fault::bad_reply, 0},
        {"CRC", bad_crc, 7, modbus_fault::crc, 0},
        {"cut short", {1, 3, 2, 0}, 4, modbus_fault::bad_reply, 0},
        {"good", good, 7, modbus_fault::none, 0},
    };
    for (const row& r : rows) {
        bytes buf = r.reply;
        // The buffer is longer than any of the replies, so the fault must be judged by the length
        // passed in and not by the size of the span.
        buf.resize(16);
        // Function 3 and seven bytes are expected in every row. That is why an exception whose CRC
        // is wrong counts as bad_reply: its five bytes are then just a reply of the wrong length.
        const modbus_reply_fault f = modbus_rtu_read_fault(buf, r.length, 3, 7);
        EXPECT_EQ(f.kind, r.kind) << r.what;
        EXPECT_EQ(f.exception_code, r.code) << r.what;
    }
    const bytes exc = {0, 1, 0, 0, 0, 3, 1, 0x84, 0x0B};
    EXPECT_EQ(modbus_tcp_read_fault(exc, 9, 4).kind, modbus_fault::exception);
    EXPECT_EQ(modbus_tcp_read_fault(exc, 9, 4).exception_code, 0x0B);
    EXPECT_EQ(modbus_tcp_read_fault(exc, 9, 3).kind, modbus_fault::bad_reply);  // not its function
    EXPECT_EQ(modbus_tcp_read_fault(exc, 0, 4).kind, modbus_fault::no_reply);
    // Eight bytes end just before the exception code, so the reply cannot be taken for an
    // exception although its function byte has the high bit set.
    EXPECT_EQ(modbus_tcp_read_fault(exc, 8, 4).kind, modbus_fault::bad_reply);
}

TEST(ModbusRegistersWrite, Function16FramesByteForByte)
{
    const bytes data = {0x41, 0x42, 0x43, 0x00};
    std::array<uint8_t, MODBUS_RTU_REGISTERS_WRITE_SIZE> rtu{};
    const std::size_t n = build_modbus_rtu_registers_write(rtu, 7, 0x0102, data);
    EXPECT_EQ(hex(rtu.data(), n),
              hex(with_crc({0x07, 0x10, 0x01, 0x02, 0x00, 0x02, 0x04, 0x41, 0x42, 0x43, 0x00})));
    std::array<uint8_t, MODBUS_TCP_REGISTERS_WRITE_SIZE> tcp{};
    const std::size_t m = build_modbus_tcp_registers_write(tcp, 7, 0x0102, data);
    // The length field 00 0B is 11: seven bytes from the unit to the byte count and four of data.
    // The six header bytes before the unit are not counted.
    EXPECT_EQ(hex(tcp.data(), m), "00 01 00 00 00 0B 07 10 01 02 00 02 04 41 42 43 00");
    // 64 registers fit, 65 and odd byte counts do not.
    EXPECT_EQ(build_modbus_tcp_registers_write(tcp, 1, 0, bytes(128, 0x20)), 13u + 128u);
    EXPECT_EQ(tcp[5], 7 + 128);
    EXPECT_EQ(build_modbus_rtu_registers_write(rtu, 1, 0, bytes(130, 0x20)), 0u);
    EXPECT_EQ(build_modbus_rtu_registers_write(rtu, 1, 0, bytes(3, 0x20)), 0u);
    EXPECT_EQ(build_modbus_rtu_registers_write(rtu, 1, 0, bytes{}), 0u);
}

TEST(ModbusWriteKind, LongFormatsOnlyWithFunction16)
{
    EXPECT_EQ(modbus_write_kind(16, "64bit_int12345678"), number_kind::int64);
    EXPECT_EQ(modbus_write_kind(16, "64bit_uint87654321"), number_kind::uint64);
    EXPECT_EQ(modbus_write_kind(16, "64bit_float21436587"), number_kind::float64);
    EXPECT_EQ(modbus_write_kind(16, "string_low_first"), number_kind::text);
    // These functions carry no long format, so each pair must give none.
    for (int function : {6, 15})  // 5 writes a coil whatever the format
        for (const char* f : {"64bit_int12345678", "64bit_float78563412", "string_hi_first"})
            EXPECT_EQ(modbus_write_kind(function, f), number_kind::none) << function << f;
    // The two-register builders never put a long format's bytes out.
    std::array<uint8_t, MODBUS_TCP_LONG_WRITE_SIZE> req{};
    build_modbus_tcp_long_write(req, modbus_write_target{1, 16, 0, "64bit_int12345678", "t"}, "-1");
    // The data begins at offset 13, after six header bytes and seven from unit to byte count. A -1
    // let through would show there as FF FF FF FF.
    EXPECT_EQ(hex(req.data() + 13, 4), "00 00 00 00");
}
