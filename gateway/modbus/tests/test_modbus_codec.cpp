// Byte-exact tests of the Modbus client codec: CRC, request frames, reply checks and lengths,
// the 18 data formats, write requests with every byte order, and the write/read round trip.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/modbus/modbus.h"
#include "tests/support/hex_text.h"

namespace {

// The CRC computed bit by bit, independent of the table-driven one.
uint16_t crc_bitwise(const std::vector<uint8_t>& d)
{
    // The register starts at all ones and each byte enters at the low end, so bits leave to the
    // right. 0xA001 is the mirrored form of the Modbus polynomial 0x8005, which is what shifting
    // right requires.
    uint16_t crc = 0xFFFF;
    for (uint8_t b : d) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

std::vector<uint8_t> with_crc(std::vector<uint8_t> body)
{
    // The CRC goes on the wire low byte first, unlike the other 16-bit fields of the frame. For
    // the body 01 03 00 00 00 01 the CRC is 0x0A84, so the bytes 84 0A are appended.
    const uint16_t c = crc_bitwise(body);
    body.push_back(static_cast<uint8_t>(c & 0xFF));
    body.push_back(static_cast<uint8_t>(c >> 8));
    return body;
}

std::vector<uint8_t> rtu_reply(const std::vector<uint8_t>& data)
{
    // Builds a reply of unit 1, function 3, byte count and data. The count is one byte, so data
    // may hold at most 255 bytes. The function byte stays 3 even where a test decodes the reply as
    // function 1 or 2.
    std::vector<uint8_t> r = {0x01, 0x03, static_cast<uint8_t>(data.size())};
    r.insert(r.end(), data.begin(), data.end());
    return with_crc(r);
}

std::vector<uint8_t> tcp_reply(const std::vector<uint8_t>& data)
{
    // Header of transaction 1, protocol 0 and a length that counts what follows it: unit,
    // function, byte count and data. Four data bytes give 3 + 4 = 7. Only the low length byte is
    // filled in, so data must stay within 252 bytes.
    std::vector<uint8_t> r = {0x00, 0x01, 0x00,
                              0x00, 0x00, static_cast<uint8_t>(3 + data.size()),
                              0x01, 0x03, static_cast<uint8_t>(data.size())};
    // Reserved first: GCC 12's -O3 warns falsely (-Warray-bounds) on the growing insert.
    r.reserve(r.size() + data.size());
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

using opt_format = std::optional<std::string_view>;

std::string rtu_text(const std::vector<uint8_t>& reply, int read_function, opt_format data_format)
{
    // Starts as zeros, so the result is an empty string when the parser writes nothing. The tests
    // for unknown formats depend on this.
    std::array<char, 16> text{};
    parse_modbus_rtu_value(reply, static_cast<long>(reply.size()), read_function, data_format,
                           text);
    return text.data();
}

std::string tcp_text(const std::vector<uint8_t>& reply, int read_function, opt_format data_format)
{
    // Zeroed for the same reason as in rtu_text: an untouched buffer has to compare equal to an
    // empty string.
    std::array<char, 16> text{};
    parse_modbus_tcp_value(reply, static_cast<long>(reply.size()), read_function, data_format,
                           text);
    return text.data();
}

modbus_write_target target(int function, int address, opt_format data_format)
{
    // The unit is fixed at 1, which is why the expected write frames below have 01 as the unit
    // byte.
    return modbus_write_target{1, function, address, data_format, "test tag"};
}

}  // namespace

TEST(ModbusCrc, KnownFramesAndTheBitwiseReference)
{
    struct row {
        std::vector<uint8_t> body;
        const char* crc;
    };
    // The expected CRC is written in wire order, low byte first. These rows tie the codec to fixed
    // bytes, so an error shared by both CRC implementations would still show up.
    const std::vector<row> rows = {
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, "84 0A"},
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x02}, "C4 0B"},
        {{0x01, 0x02, 0x00, 0x05, 0x00, 0x01}, "A9 CB"},
        {{0x01, 0x05, 0x00, 0x0A, 0xFF, 0x00}, "AC 38"},
        {{0x01, 0x06, 0x00, 0x01, 0x03, 0xE8}, "D8 B4"},
    };
    for (const auto& r : rows) {
        std::vector<uint8_t> f = r.body;
        // append_modbus_crc is given the body length and a buffer that already has two spare bytes
        // behind it. The test makes that room first, then compares just those two bytes.
        f.resize(f.size() + 2);
        append_modbus_crc(f, r.body.size());
        EXPECT_EQ(hex(f.data() + r.body.size(), 2), r.crc) << hex(r.body);
    }
    // Every byte value at every position of the table steps agrees with the bitwise form.
    for (int len = 0; len < 40; ++len) {
        // Length 0 is part of the range: with no bytes the loop of the bitwise form never runs and
        // the result is the start value 0xFFFF, which the codec must also return.
        std::vector<uint8_t> d(static_cast<std::size_t>(len));
        // Spreads the bytes so that neighbours differ and each length has its own start. For
        // length 2 the bytes are 0 + 22 + 5 = 27 and 37 + 22 + 5 = 64.
        for (int i = 0; i < len; ++i)
            d[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i * 37 + len * 11 + 5);
        EXPECT_EQ(modbus_crc16(d), crc_bitwise(d)) << len;
    }
    // Across the 256 rounds b takes each byte value once in the first position, and 255 - b takes
    // each once in the second.
    for (int b = 0; b < 256; ++b) {
        const std::vector<uint8_t> d = {static_cast<uint8_t>(b), static_cast<uint8_t>(255 - b)};
        EXPECT_EQ(modbus_crc16(d), crc_bitwise(d)) << b;
    }
}

TEST(ModbusReplyCheck, RtuLengthAndCrc)
{
    const auto good = with_crc({0x01, 0x03, 0x02, 0x00, 0x2A});
    EXPECT_TRUE(modbus_rtu_response_is_valid(good, 7));
    auto swapped = good;
    // Puts the CRC in high byte first order. The check must refuse it, which shows that the byte
    // order matters and not just the two values. This needs a body whose two CRC bytes differ.
    std::swap(swapped[5], swapped[6]);
    EXPECT_FALSE(modbus_rtu_response_is_valid(swapped, 7));
    auto flipped = good;
    // Turns the data byte 0x2A into 0x3A while the CRC stays as it was, so the frame no longer
    // agrees with it.
    flipped[4] ^= 0x10;
    EXPECT_FALSE(modbus_rtu_response_is_valid(flipped, 7));
    // An exception reply (5 bytes) is refused by its length even with a right CRC.
    const auto exception = with_crc({0x01, 0x83, 0x02});
    EXPECT_FALSE(modbus_rtu_response_is_valid(exception, 5));
    // Together with the line above this fixes the limit: 5 bytes are refused and 6 are accepted,
    // although both frames carry a right CRC.
    EXPECT_TRUE(modbus_rtu_response_is_valid(with_crc({0x01, 0x83, 0x02, 0x00}), 6));
    // Only the CRC is examined: any unit, function code or byte count passes with a right CRC.
    for (const auto& body : {std::vector<uint8_t>{0xF7, 0x03, 0x02, 0x00, 0x2A},
                             std::vector<uint8_t>{0x01, 0x10, 0x02, 0x00, 0x2A},
                             std::vector<uint8_t>{0x01, 0x03, 0x09, 0x00, 0x2A},
                             std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00}}) {
        // The bodies have different meanings and even different sizes (7 or 6 bytes with the CRC).
        // Callers therefore can't take a true result as proof that the reply belongs to their
        // request.
        const auto reply = with_crc(body);
        EXPECT_TRUE(modbus_rtu_response_is_valid(reply, static_cast<long>(reply.size())))
            << hex(reply);
    }
    // The length decides where the CRC is: one stray byte behind it fails (except a zero
    // byte, which this CRC cannot tell from the end of the frame).
    auto stray = good;
    // At length 8 the CRC is looked for in bytes 6 and 7. Once the first real CRC byte has been
    // fed in, the register holds just the other CRC byte with a zero high half. Byte 6 matches
    // that, but the last byte would have to be 0x00 and is 0x55.
    stray.push_back(0x55);
    EXPECT_FALSE(modbus_rtu_response_is_valid(stray, 8));
    // A length beyond the buffer is refused, never read.
    EXPECT_FALSE(modbus_rtu_response_is_valid(good, 8));
    // A failed read hands on a negative length, so the length is signed and must be tested before
    // it is used as a size.
    EXPECT_FALSE(modbus_rtu_response_is_valid(good, -1));
}

TEST(ModbusReplyCheck, RtuRefusalSaysWhy)
{
    const auto good = with_crc({0x01, 0x03, 0x02, 0x00, 0x2A});
    auto flipped = good;
    flipped[4] ^= 0x10;
    struct row {
        const char* what;
        std::vector<uint8_t> reply;
        long length;
        modbus_rtu_fault fault;
    };
    // The rows also settle which fault is reported. A length of 5 is too short although the 7-byte
    // buffer holds those bytes, -1 counts as too short and not as outside the buffer, and 8 is
    // long enough for a frame but more than the buffer holds.
    const row rows[] = {
        {"good", good, 7, modbus_rtu_fault::none},
        {"a flipped bit", flipped, 7, modbus_rtu_fault::crc_mismatch},
        {"5 bytes", good, 5, modbus_rtu_fault::too_short},
        {"nothing read", good, -1, modbus_rtu_fault::too_short},
        {"beyond the buffer", good, 8, modbus_rtu_fault::outside_buffer},
    };
    for (const row& r : rows)
        EXPECT_EQ(modbus_check_rtu_reply(r.reply, r.length), r.fault) << r.what;
}

TEST(ModbusReplyCheck, TcpByLengthOnly)
{
    // The function is given no buffer, so a true result says nothing about the content of the
    // reply. Matching it to a request is a separate step.
    struct row {
        long length;
        bool valid;
    };
    // Ten bytes is the smallest reply that carries data: six header bytes, unit, function, byte
    // count and one data byte. At 9 there would be nothing to decode. The -1 row stands for a
    // failed receive.
    for (auto r : {row{9, false}, row{10, true}, row{11, true}, row{522, true}, row{0, false},
                   row{-1, false}})
        EXPECT_EQ(modbus_tcp_response_is_valid(r.length), r.valid) << r.length;
}

TEST(ModbusReadRequest, TcpCarriesTheCallersTransactionHighByteFirst)
{
    struct row {
        uint16_t transaction;
        const char* frame;
    };
    // 0x1234 has two different bytes and so reveals a swapped order, which 0 and 0xFFFF can't.
    // Those two cover the ends of the 16-bit range.
    for (auto r : {row{1, "00 01 00 00 00 06 01 03 00 00 00 01"},
                   row{2, "00 02 00 00 00 06 01 03 00 00 00 01"},
                   row{0x1234, "12 34 00 00 00 06 01 03 00 00 00 01"},
                   row{0xFFFF, "FF FF 00 00 00 06 01 03 00 00 00 01"},
                   row{0, "00 00 00 00 00 06 01 03 00 00 00 01"}}) {
        std::array<uint8_t, 12> out;
        // Filled with a value other than zero so that a byte the builder forgets shows up as AA.
        // In a zeroed array a missing zero field would go unnoticed.
        out.fill(0xAA);
        build_modbus_tcp_read(out, r.transaction, 1, 3, 0, 1);
        EXPECT_EQ(hex(out), r.frame) << r.transaction;
        // The reply check expects exactly the transaction that went out.
        EXPECT_EQ(modbus_tcp_expect_for(out).transaction_id, r.transaction);
    }
}

TEST(ModbusReadRequest, FieldsQuantityAndAlarmTags)
{
    struct row {
        const char* format;
        int function, address, unit;
        // Null where no full frame is listed. The CRC of those rows is still covered by the
        // validity check in the loop.
        const char* rtu;
        const char* tcp_pdu;  // bytes 6-11
    };
    // Address and quantity go out high byte first: 300 is 0x012C and becomes 01 2C. The address is
    // cut to 16 bits, so 70000 - 65536 = 4464 goes out as 11 70 instead of being refused.
    const row rows[] = {
        {"32bit_float1234", 3, 0, 1, "01 03 00 00 00 02 C4 0B", "01 03 00 00 00 02"},
        {"32bit_float2143", 3, 0, 1, "01 03 00 00 00 02 C4 0B", "01 03 00 00 00 02"},
        {"16bit_int_hi_first", 3, 0, 1, "01 03 00 00 00 01 84 0A", "01 03 00 00 00 01"},
        {"16bit_uint_low_first", 4, 0x1234, 17, nullptr, "11 04 12 34 00 01"},
        {"8bit_int", 1, 300, 2, nullptr, "02 01 01 2C 00 01"},
        {"32bit_int3412", 2, 65535, 255, nullptr, "FF 02 FF FF 00 02"},
        {"16bit", 3, 70000, 1, nullptr, "01 03 11 70 00 01"},  // address modulo 65536
    };
    for (const auto& r : rows) {
        const int quantity = modbus_read_quantity(r.format);
        std::array<uint8_t, 8> rtu;
        std::array<uint8_t, 12> tcp;
        rtu.fill(0xAA);
        tcp.fill(0xAA);
        build_modbus_rtu_read(rtu, r.unit, r.function, r.address, quantity);
        build_modbus_tcp_read(tcp, 1, r.unit, r.function, r.address, quantity);
        if (r.rtu) {
            EXPECT_EQ(hex(rtu), r.rtu);
        }
        // Both transports carry the same six bytes from unit to quantity, so one expected text
        // serves the two builders. RTU adds a CRC behind them, TCP a six-byte header in front.
        EXPECT_EQ(hex(rtu.data(), 6), r.tcp_pdu) << r.format;
        EXPECT_TRUE(modbus_rtu_response_is_valid(rtu, 8));
        // The length field is 6 because it counts unit, function, address and quantity, and not
        // the header bytes before it.
        EXPECT_EQ(hex(tcp.data(), 6), "00 01 00 00 00 06") << r.format;
        EXPECT_EQ(hex(tcp.data() + 6, 6), r.tcp_pdu) << r.format;
    }

    // An alarm tag's read: its data type as the function, quantity 1.
    std::array<uint8_t, 8> rtu{};
    // Function 2 with an explicit quantity of 1. No data format takes part here, unlike in the
    // rows above.
    build_modbus_rtu_read(rtu, 1, 2, 5, 1);
    EXPECT_EQ(hex(rtu), "01 02 00 05 00 01 A9 CB");
    std::array<uint8_t, 12> tcp{};
    build_modbus_tcp_read(tcp, 1, 1, 2, 5, 1);
    EXPECT_EQ(hex(tcp), "00 01 00 00 00 06 01 02 00 05 00 01");
}

TEST(ModbusReadRequest, QuantityByDataFormat)
{
    struct row {
        opt_format data_format;
        int quantity;
    };
    // Only the 32-bit names need two registers. Unknown names and a missing format fall back to
    // one, so a read request can still be built even when the reply can't be decoded.
    for (const auto& r :
         {row{"32bit_float1234", 2}, row{"32bit_uint3412", 2}, row{"16bit_int_hi_first", 1},
          row{"8bit_int", 1}, row{"16bit", 1}, row{"", 1}, row{std::nullopt, 1}})
        EXPECT_EQ(modbus_read_quantity(r.data_format), r.quantity)
            << r.data_format.value_or("(none)");
}

TEST(ModbusReadRequest, OnlyFunctionsOneToFourAreReads)
{
    for (int function : {1, 2, 3, 4})
        EXPECT_TRUE(modbus_is_read_function(function)) << function;
    // 0x83 is function 3 with the exception bit set. It must not pass as a read, and neither may
    // the write functions 5, 6, 15 and 16.
    for (int function : {0, 5, -1, 6, 16, 15, 0x83})
        EXPECT_FALSE(modbus_is_read_function(function)) << function;
}

// The serial reader waits for exactly this many bytes of a read reply (unit, function, byte
// count, data, CRC); without a format it stops after one read.
TEST(ModbusReplySize, ReadReplyLengthByDataFormat)
{
    struct row {
        opt_format data_format;
        int size;
    };
    // Three bytes in front, two CRC bytes behind and the data between them: 3 + 4 + 2 = 9 for 32
    // bits and 3 + 2 + 2 = 7 for 16 bits. The 8-bit formats count a single data byte, 3 + 1 + 2 =
    // 6, the size of a reply with one bit.
    for (const auto& r : {row{"32bit_float1234", 9}, row{"32bit_uint3412", 9}, row{"8bit_uint", 6},
                          row{"8bit_int", 6}, row{"16bit_int_hi_first", 7},
                          row{"16bit_uint_low_first", 7}, row{std::nullopt, 0}})
        EXPECT_EQ(modbus_read_reply_size(r.data_format), r.size)
            << r.data_format.value_or("(none)");
    // A valid 16-bit and 32-bit reply are exactly the expected length.
    EXPECT_EQ(rtu_reply({0x00, 0x01}).size(),
              std::size_t(modbus_read_reply_size("16bit_int_hi_first")));
    EXPECT_EQ(rtu_reply({0x00, 0x01, 0x02, 0x03}).size(),
              std::size_t(modbus_read_reply_size("32bit_int1234")));
    // A write reply is the echo of a single write: a whole frame at exactly that length.
    std::array<uint8_t, 8> echo{};
    // Modbus answers a single write by repeating the request, so the request itself can stand in
    // for the reply.
    build_modbus_rtu_single_write(echo, target(6, 1, "16bit_int_hi_first"), "1");
    EXPECT_TRUE(modbus_rtu_response_is_valid(echo, MODBUS_WRITE_REPLY_SIZE));
}

TEST(ModbusDecode, EveryFormatByItsByteOrder)
{
    struct row {
        const char* format;
        std::vector<uint8_t> data;  // B0 B1 ...
        const char* text;
    };
    // The digits of a 32-bit name tell which byte of the value arrives at each place, 1 being the
    // most significant. For 3412 the value 0x12345678 arrives as 56 78 12 34, and for 2143 as 34
    // 12 78 56. The 8-bit formats use the first data byte.
    const std::vector<row> rows = {
        {"8bit_int", {0x80, 0x00}, "-128"},
        {"8bit_int", {0x7F, 0x00}, "127"},
        {"8bit_uint", {0x80, 0x00}, "128"},
        {"16bit_int_hi_first", {0xFF, 0xFE}, "-2"},
        {"16bit_int_low_first", {0xFE, 0xFF}, "-2"},
        {"16bit_uint_hi_first", {0xFF, 0xFE}, "65534"},
        {"16bit_uint_low_first", {0xFF, 0xFE}, "65279"},  // 0xFEFF
        {"32bit_int1234", {0xFF, 0xFF, 0xFF, 0xFE}, "-2"},
        {"32bit_int1234", {0x12, 0x34, 0x56, 0x78}, "305419896"},
        {"32bit_int4321", {0x78, 0x56, 0x34, 0x12}, "305419896"},
        {"32bit_int2143", {0x34, 0x12, 0x78, 0x56}, "305419896"},
        {"32bit_int3412", {0x56, 0x78, 0x12, 0x34}, "305419896"},
        {"32bit_int3412", {0xFF, 0xFE, 0xFF, 0xFF}, "-2"},
        {"32bit_uint1234", {0xFF, 0xFF, 0xFF, 0xFE}, "4294967294"},
        {"32bit_uint4321", {0xFE, 0xFF, 0xFF, 0xFF}, "4294967294"},
        {"32bit_uint2143", {0xFF, 0xFF, 0xFE, 0xFF}, "4294967294"},
        {"32bit_uint3412", {0xFF, 0xFE, 0xFF, 0xFF}, "4294967294"},
        {"16bit_int_hi_first", {0x80, 0x00}, "-32768"},
        {"16bit_uint_hi_first", {0x00, 0x00}, "0"},
        {"32bit_int1234", {0x80, 0x00, 0x00, 0x00}, "-2147483648"},  // the longest text
        {"32bit_uint1234", {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
        {"32bit_float1234", {0x41, 0x20, 0x00, 0x00}, "1.000000e+01"},
        {"32bit_float2143", {0x20, 0x41, 0x00, 0x00}, "1.000000e+01"},
        {"32bit_float3412", {0x00, 0x00, 0x41, 0x20}, "1.000000e+01"},
        {"32bit_float4321", {0x00, 0x00, 0x20, 0x41}, "1.000000e+01"},
        {"32bit_float1234", {0xC0, 0x49, 0x0F, 0xDB}, "-3.141593e+00"},
        {"32bit_float1234", {0xFF, 0x7F, 0xFF, 0xFF}, "-3.402823e+38"},
    };
    // The same data goes through both framings. It starts at byte 3 of an RTU reply and at byte 9
    // of a TCP reply, so a wrong offset in one parser fails just that line.
    for (const auto& r : rows) {
        EXPECT_EQ(rtu_text(rtu_reply(r.data), 3, r.format), r.text) << r.format << " RTU";
        EXPECT_EQ(tcp_text(tcp_reply(r.data), 3, r.format), r.text) << r.format << " TCP";
    }
}

TEST(ModbusDecode, UnknownFormatLeavesTheTextEmpty)
{
    // Names must match exactly: a trailing space, other letter case or a missing byte order makes
    // a name unknown. Four data bytes are supplied so that too little data can't be the reason for
    // the empty text.
    for (const char* unknown : {"16bit", "8bit_int ", "32bit_float", "", "32BIT_INT1234"}) {
        EXPECT_EQ(rtu_text(rtu_reply({0x12, 0x34, 0x56, 0x78}), 3, unknown), "") << unknown;
        EXPECT_EQ(tcp_text(tcp_reply({0x12, 0x34, 0x56, 0x78}), 3, unknown), "") << unknown;
    }
    EXPECT_EQ(rtu_text(rtu_reply({0x12, 0x34}), 4, std::nullopt), "");
}

TEST(ModbusDecode, CoilsAndDiscreteInputs)
{
    struct row {
        int function;
        std::vector<uint8_t> data;
        const char* rtu;
        const char* tcp;
    };
    // The transports differ on purpose in the last two rows. RTU goes by the first data byte, so
    // 80 is on and 00 00 00 01 is off. TCP gives the opposite answer for both, so the two parsers
    // can't be merged without changing results.
    const std::vector<row> rows = {
        {1, {0x02}, "true", "true"},
        {1, {0x00}, "false", "false"},
        {2, {0x01}, "true", "true"},
        // TCP looks at four bytes as signed values: 0x80 alone is not "on".
        {1, {0x80}, "true", "false"},
        {2, {0x00, 0x00, 0x00, 0x01}, "false", "true"},
    };
    for (const auto& r : rows) {
        // A float format is passed, yet the text is true or false: for functions 1 and 2 the
        // function decides and the format is ignored. The parser takes the function from its
        // argument, as the reply's own function byte is 3.
        EXPECT_EQ(rtu_text(rtu_reply(r.data), r.function, "32bit_float1234"), r.rtu) << hex(r.data);
        EXPECT_EQ(tcp_text(tcp_reply(r.data), r.function, "32bit_float1234"), r.tcp) << hex(r.data);
    }
}

TEST(ModbusDecode, BytesBehindTheReplyReadAsZero)
{
    // A 16-bit reply decoded with a 32-bit format: the missing bytes are zeros, not stale
    // bytes of the buffer.
    std::array<uint8_t, 522> buffer;
    // Any byte used from behind the reply would change the number. The right result comes from 00
    // 01 00 00 = 65536, while stale bytes would give 00 01 EE EE = 126702.
    buffer.fill(0xEE);
    const auto r = tcp_reply({0x00, 0x01});
    std::copy(r.begin(), r.end(), buffer.begin());
    std::array<char, 16> text{};
    // The whole 522-byte buffer is handed over and only the length argument, 11 here, tells where
    // the reply ends.
    parse_modbus_tcp_value(buffer, static_cast<long>(r.size()), 3, "32bit_uint1234", text);
    EXPECT_STREQ(text.data(), "65536");
}

TEST(ModbusWrite, CoilExamples)
{
    struct row {
        const char* text;
        const char* value;
    };
    // Three spellings of true switch the coil on, and other text is read as a number cut to 16
    // bits. 65537 leaves 1 and is on, while 65536 leaves 0 and is off. Text that is no number
    // counts as 0, which includes "true " with its trailing space.
    for (auto r :
         {row{"true", "FF 00"}, row{"True", "FF 00"}, row{"TRUE", "FF 00"}, row{"2", "FF 00"},
          row{"-1", "FF 00"}, row{"65537", "FF 00"}, row{"65536", "00 00"}, row{"abc", "00 00"},
          row{"False", "00 00"}, row{"false", "00 00"}, row{"0", "00 00"}, row{"true ", "00 00"}}) {
        const auto coil = target(5, 10, "8bit_int");
        std::array<uint8_t, 8> rtu{};
        build_modbus_rtu_single_write(rtu, coil, r.text);
        // FF 00 and 00 00 are the two values Modbus defines for a coil write. The CRC is left out
        // of this comparison and checked on the next line.
        EXPECT_EQ(hex(rtu.data(), 6), std::string("01 05 00 0A ") + r.value) << r.text;
        EXPECT_TRUE(modbus_rtu_response_is_valid(rtu, 8));
        std::array<uint8_t, 12> tcp{};
        build_modbus_tcp_single_write(tcp, coil, r.text);
        // The write builders take no transaction argument, and the frames they make carry
        // transaction 1.
        EXPECT_EQ(hex(tcp), std::string("00 01 00 00 00 06 01 05 00 0A ") + r.value) << r.text;
    }
    std::array<uint8_t, 8> rtu{};
    build_modbus_rtu_single_write(rtu, target(5, 10, "8bit_int"), "True");
    EXPECT_EQ(hex(rtu), "01 05 00 0A FF 00 AC 38");
}

TEST(ModbusWrite, SingleRegisterByteOrder)
{
    struct row {
        const char* format;
        int function;
        const char* text;
        const char* rtu;
    };
    // 1000 is 0x03E8, so the low-first formats put E8 03 on the wire. The text -2 with an unsigned
    // format isn't refused but wraps to FF FE.
    const row rows[] = {
        {"16bit_int_hi_first", 6, "1000", "01 06 00 01 03 E8 D8 B4"},
        {"16bit_int_low_first", 6, "1000", "01 06 00 01 E8 03 D6 0B"},
        {"16bit_uint_low_first", 6, "1000", "01 06 00 01 E8 03 D6 0B"},
        {"16bit_uint_hi_first", 6, "-2", nullptr},
        {"32bit_float1234", 6, "1000", nullptr},     // function 6 always writes the integer
        {"16bit_int_hi_first", 3, "1000", nullptr},  // other functions: zero value
    };
    // Runs parallel to rows by index. A new row needs an entry at the same place here, or the loop
    // reads past the end of this array.
    const char* pdu[] = {"01 06 00 01 03 E8", "01 06 00 01 E8 03", "01 06 00 01 E8 03",
                         "01 06 00 01 FF FE", "01 06 00 01 03 E8", "01 03 00 01 00 00"};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& r = rows[i];
        const auto to = target(r.function, 1, r.format);
        std::array<uint8_t, 8> rtu;
        rtu.fill(0xAA);
        build_modbus_rtu_single_write(rtu, to, r.text);
        if (r.rtu) {
            EXPECT_EQ(hex(rtu), r.rtu);
        }
        EXPECT_EQ(hex(rtu.data(), 6), pdu[i]) << r.format;
        std::array<uint8_t, 12> tcp;
        tcp.fill(0xAA);
        build_modbus_tcp_single_write(tcp, to, r.text);
        EXPECT_EQ(hex(tcp), std::string("00 01 00 00 00 06 ") + pdu[i]) << r.format;
    }
}

TEST(ModbusWrite, LongWriteExamplesAndByteOrders)
{
    struct row {
        const char* format;
        int function;
        const char* text;
        // Six header bytes, unit, function, address, quantity, byte count and four data bytes. The
        // length field is 0B because 11 bytes follow it: 1 + 1 + 2 + 2 + 1 + 4.
        const char* tcp;  // whole 17-byte frame
    };
    // The frame has four data bytes whatever the format. A 16-bit value fills the first two and
    // zeros follow, so with quantity 2 the next register is overwritten with 0. Function 15 counts
    // 32 coils (00 20), function 16 two registers. Numbers outside the 32-bit range stop at its
    // limits: 4294967294 as signed becomes 7F FF FF FF.
    const row rows[] = {
        {"32bit_int3412", 16, "305419896", "00 01 00 00 00 0B 01 10 00 00 00 02 04 56 78 12 34"},
        {"32bit_int1234", 16, "305419896", "00 01 00 00 00 0B 01 10 00 00 00 02 04 12 34 56 78"},
        {"32bit_uint4321", 16, "305419896", "00 01 00 00 00 0B 01 10 00 00 00 02 04 78 56 34 12"},
        {"32bit_int2143", 16, "305419896", "00 01 00 00 00 0B 01 10 00 00 00 02 04 34 12 78 56"},
        {"32bit_float1234", 16, "10", "00 01 00 00 00 0B 01 10 00 00 00 02 04 41 20 00 00"},
        {"32bit_float4321", 16, "10", "00 01 00 00 00 0B 01 10 00 00 00 02 04 00 00 20 41"},
        {"32bit_float2143", 16, "10", "00 01 00 00 00 0B 01 10 00 00 00 02 04 20 41 00 00"},
        {"32bit_float3412", 16, "10", "00 01 00 00 00 0B 01 10 00 00 00 02 04 00 00 41 20"},
        {"8bit_uint", 15, "5", "00 01 00 00 00 0B 01 0F 00 00 00 20 04 00 05 00 00"},
        {"8bit_int", 16, "-1", "00 01 00 00 00 0B 01 10 00 00 00 02 04 FF FF 00 00"},
        {"16bit_int_hi_first", 16, "1000", "00 01 00 00 00 0B 01 10 00 00 00 02 04 03 E8 00 00"},
        {"16bit_uint_low_first", 16, "1000", "00 01 00 00 00 0B 01 10 00 00 00 02 04 E8 03 00 00"},
        {"16bit", 16, "1000", "00 01 00 00 00 0B 01 10 00 00 00 02 04 00 00 00 00"},
        {"32bit_int1234", 6, "1", "00 01 00 00 00 0B 01 06 00 00 00 00 04 00 00 00 01"},
        // Unsigned formats read the text as unsigned: above 2147483647 is not cut to it.
        {"32bit_uint1234", 16, "4294967294", "00 01 00 00 00 0B 01 10 00 00 00 02 04 FF FF FF FE"},
        {"32bit_uint3412", 16, "3000000000", "00 01 00 00 00 0B 01 10 00 00 00 02 04 5E 00 B2 D0"},
        {"32bit_uint1234", 16, "99999999999", "00 01 00 00 00 0B 01 10 00 00 00 02 04 FF FF FF FF"},
        {"32bit_int1234", 16, "4294967294", "00 01 00 00 00 0B 01 10 00 00 00 02 04 7F FF FF FF"},
        {"32bit_int1234", 16, "-99999999999", "00 01 00 00 00 0B 01 10 00 00 00 02 04 80 00 00 00"},
    };
    for (const auto& r : rows) {
        const auto to = target(r.function, 0, r.format);
        std::array<uint8_t, 17> tcp;
        tcp.fill(0xAA);
        build_modbus_tcp_long_write(tcp, to, r.text);
        EXPECT_EQ(hex(tcp), r.tcp) << r.format << " " << r.text;
        std::array<uint8_t, 13> rtu;
        rtu.fill(0xAA);
        build_modbus_rtu_long_write(rtu, to, r.text);
        // Skips the six header bytes, each printed as two digits and a space: 6 * 3 = 18
        // characters. What remains is the 11 bytes that RTU sends in front of its CRC.
        EXPECT_EQ(hex(rtu.data(), 11), std::string(r.tcp).substr(18)) << r.format;
        EXPECT_TRUE(modbus_rtu_response_is_valid(rtu, 13));
    }
    std::array<uint8_t, 13> rtu{};
    build_modbus_rtu_long_write(rtu, target(16, 0, "32bit_float1234"), "10");
    EXPECT_EQ(hex(rtu), "01 10 00 00 00 02 04 41 20 00 00 E6 59");
}

// A long write with a 16- or 32-bit format, answered back by the PLC as the registers it
// holds, decodes to the written value with the same format.
TEST(ModbusRoundTrip, EveryWidthReadsBackWhatWasWritten)
{
    struct row {
        const char* format;
        const char* text;
        const char* back;
    };
    // Signed and unsigned formats are tried at or near their limits, where a wrong sign or a cut
    // value would show. Floats come back in exponent form, so the text read differs from the text
    // written even though the value is the same.
    const row rows[] = {
        {"16bit_int_hi_first", "-1000", "-1000"},
        {"16bit_int_low_first", "-32768", "-32768"},
        {"16bit_uint_hi_first", "65535", "65535"},
        {"16bit_uint_low_first", "4660", "4660"},
        {"32bit_int1234", "-2147483648", "-2147483648"},
        {"32bit_int4321", "2147483647", "2147483647"},
        {"32bit_int2143", "-5", "-5"},
        {"32bit_int3412", "305419896", "305419896"},
        {"32bit_uint1234", "4294967295", "4294967295"},
        {"32bit_uint4321", "3000000000", "3000000000"},
        {"32bit_uint2143", "2147483648", "2147483648"},
        {"32bit_uint3412", "1", "1"},
        {"32bit_float1234", "-273.15", "-2.731500e+02"},
        {"32bit_float4321", "1e-30", "1.000000e-30"},
        {"32bit_float2143", "3.4e38", "3.400000e+38"},
        {"32bit_float3412", "0.5", "5.000000e-01"},
    };
    for (const auto& r : rows) {
        std::array<uint8_t, 17> w{};
        build_modbus_tcp_long_write(w, target(16, 0, r.format), r.text);
        // Counts data bytes and not registers: 4 for the 32-bit formats and 2 for the 16-bit ones.
        // The two zero bytes behind a 16-bit value must not enter the reply.
        const std::size_t regs = std::string(r.format).find("32") == 0 ? 4 : 2;
        // Byte 13 is the first data byte of a long TCP write, after the header, unit, function,
        // address, quantity and byte count. A device holding these registers would return the same
        // bytes in the same order.
        const std::vector<uint8_t> held(w.begin() + 13, w.begin() + 13 + static_cast<long>(regs));
        EXPECT_EQ(rtu_text(rtu_reply(held), 3, r.format), r.back) << r.format;
        EXPECT_EQ(tcp_text(tcp_reply(held), 3, r.format), r.back) << r.format;
    }
    // An 8-bit value lands in the low byte of the register, which the 8-bit decoding (the
    // first data byte) does not read.
    std::array<uint8_t, 17> w{};
    build_modbus_tcp_long_write(w, target(16, 0, "8bit_uint"), "5");
    EXPECT_EQ(hex(w.data() + 13, 2), "00 05");
    EXPECT_EQ(rtu_text(rtu_reply({w[13], w[14]}), 3, "8bit_uint"), "0");
}
