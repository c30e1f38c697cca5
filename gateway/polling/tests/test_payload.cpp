// The telemetry payload: valid JSON whatever the texts, the exact layout of the pieces,
// growth of the buffer, and the alert codes.
#include <json-c/json.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gateway/ferrox/ferrox.h"
#include "gateway/polling/defaults.h"
#include "gateway/polling/ferrox_values.h"
#include "gateway/polling/modbus_values.h"
#include "gateway/polling/payload.h"

namespace {

// Parses `text` strictly; null when it is not one whole JSON document.
json_object* parse_strict(const std::string& text)
{
    // Strict mode makes the parser refuse what it would otherwise tolerate, such as characters
    // left after the end of the document, so a stray comma or brace in a payload shows up as an
    // error.
    json_tokener* tok = json_tokener_new();
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
    // The length counts the terminating NUL too. The parser then sees where the text ends, so a
    // truncated document is reported as an error rather than as a request for more input.
    json_object* obj = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()) + 1);
    // The error state lives in the tokener, so it has to be read before the tokener is freed. The
    // parsed object has its own lifetime and survives that call.
    bool whole = json_tokener_get_error(tok) == json_tokener_success;
    json_tokener_free(tok);
    if (!whole) {
        // json_object_put accepts null, so this also covers a failed parse that produced no
        // object.
        json_object_put(obj);
        return nullptr;
    }
    // The caller owns the returned reference and releases it with json_object_put. Objects fetched
    // out of it with json_object_object_get_ex are borrowed and must not be released on their own.
    return obj;
}

// Joins header, one entry and closing as in a real payload, with a fixed time and the value 1, so
// that only the texts under test vary. The fields of `extra` are in the order longitude, latitude,
// signal strength, network type.
std::string one_tag_payload(const extra_snapshot& extra, bool gps, const std::string& tag_id)
{
    return payload_header(1700000000123, gps, extra) + tag_entry(true, tag_id, "1") +
           std::string(PAYLOAD_CLOSING);
}

}  // namespace

TEST(PayloadLayout, FerroxTcpBitAndAlertCycle)
{
    // A TCP cycle with gps off: one bit tag read as 1, one alert became active (MINOR).
    extra_snapshot extra{"N/A", "N/A", "-71", "LTE"};
    // The first argument of an entry tells whether it opens the values object. The tag passes true
    // and gets no comma, and the alert passes false and brings its own leading comma.
    std::string p = payload_header(1700000000123, false, extra) + tag_entry(true, "7", "true") +
                    alert_entry(false, "3", 2) + std::string(PAYLOAD_CLOSING);
    // The whole text is compared, which pins the key order and the quoting: the time is a quoted
    // string, the signal strength a bare number. With gps off, the position texts leave no trace.
    EXPECT_EQ(p,
              "{\"ts\":\"1700000000123\",\"ss\":-71,\"nt\":\"LTE\",\"values\":{\"tag.7\":true,"
              "\"alert.3\":2}}");
}

TEST(PayloadLayout, GpsHeaderCarriesPositionBeforeRadio)
{
    extra_snapshot extra{"24.941", "60.171", "23", "WCDMA"};
    // The position goes out as quoted strings even though it looks numeric, while the signal
    // strength 23 is bare. The header ends inside the open values object, ready for the first
    // entry.
    EXPECT_EQ(payload_header(5, true, extra),
              "{\"ts\":\"5\",\"lon\":\"24.941\",\"lat\":\"60.171\",\"ss\":23,\"nt\":\"WCDMA\","
              "\"values\":{");
}

TEST(PayloadLayout, AlertAloneIsFirstEntryWithoutComma)
{
    // In a cycle that reports no tag, the alert is the first entry and has to be told so. A
    // leading comma after the opening brace would make the document invalid.
    std::string p = payload_header(1, false, {"", "", "1", "x"}) + alert_entry(true, "0", 0) +
                    std::string(PAYLOAD_CLOSING);
    EXPECT_NE(p.find("\"values\":{\"alert.0\":0}}"), std::string::npos);
}

TEST(PayloadJson, SignalStrengthIsBareOnlyWhenANumber)
{
    struct row {
        const char* ss;
        bool number;
    };
    // The rule is the JSON number grammar over the whole text, not what strtod would accept: "+5",
    // "012" and "1." are refused. So are " 23" and "23\n", although JSON allows white space around
    // a value.
    const row rows[] = {{"-75", true},    {"23", true},   {"0", true},    {"-51.5", true},
                        {"1e3", true},    {"N/A", false}, {"", false},    {" 23", false},
                        {"23\n", false},  {"+5", false},  {"nan", false}, {"012", false},
                        {"23,99", false}, {"-", false},   {"1.", false}};
    for (const row& r : rows) {
        std::string p = one_tag_payload({"N/A", "N/A", r.ss, "LTE"}, true, "1");
        json_object* doc = parse_strict(p);
        ASSERT_NE(doc, nullptr) << "ss=[" << r.ss << "] gives " << p;
        json_object* ss = nullptr;
        // The key has to be there even when the text is no number. json-c represents a JSON null
        // as a null pointer, so the lookup succeeds while `ss` stays null, which the check for the
        // non-number rows accepts.
        ASSERT_TRUE(json_object_object_get_ex(doc, "ss", &ss));
        if (r.number)
            EXPECT_TRUE(json_object_is_type(ss, json_type_int) ||
                        json_object_is_type(ss, json_type_double))
                << r.ss;
        else
            EXPECT_TRUE(ss == nullptr || json_object_is_type(ss, json_type_null)) << r.ss;
        json_object_put(doc);
    }
}

// Sends each text through the three quoted header fields and the tag id at once, then reads it
// back through a JSON parser, so both the escaping and the validity of the document are checked.
TEST(PayloadJson, EveryTextIsEscaped)
{
    struct row {
        std::string text;     // what the modem, GPS or configuration delivered
        std::string decoded;  // what a JSON reader gets back
    };
    // The text with a NUL is built with an explicit length, as a plain literal would stop at the
    // NUL. In broken UTF-8 each offending byte gives its own U+FFFD: two for ff fe, three for the
    // surrogate's ed a0 80.
    const row rows[] = {
        {"plain", "plain"},
        {"qu\"ote", "qu\"ote"},
        {"back\\slash", "back\\slash"},
        {"line\nend\r\t", "line\nend\r\t"},
        {std::string("nul\0x", 5), std::string("nul\0x", 5)},
        {"\x01\x1f\x7f", "\x01\x1f\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // valid UTF-8 passes unchanged
        {"cut\xc3", "cut\xef\xbf\xbd"},  // a sequence cut at 15 bytes
        {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a lone surrogate
    };
    for (const row& r : rows) {
        std::string p = one_tag_payload({r.text, r.text, "-60", r.text}, true, r.text);
        json_object* doc = parse_strict(p);
        ASSERT_NE(doc, nullptr) << "text gives invalid JSON: " << p;
        for (const char* key : {"lon", "lat", "nt"}) {
            json_object* v = nullptr;
            ASSERT_TRUE(json_object_object_get_ex(doc, key, &v));
            // The length is passed along because one decoded text holds a NUL; a comparison as C
            // strings would miss whatever follows it.
            EXPECT_EQ(std::string(json_object_get_string(v), json_object_get_string_len(v)),
                      r.decoded)
                << key;
        }
        json_object* values = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(doc, "values", &values));
        bool found = false;
        json_object_object_foreach(values, key, val)
        {
            (void)val;
            // json-c hands out keys as C strings, so the expected id is cut at its first NUL:
            // "nul\0x" is looked for as "tag.nul". Without a NUL, find gives npos and substr keeps
            // the whole text. The object holds one entry, so overwriting `found` on each pass
            // loses nothing.
            found = std::string(key) == "tag." + r.decoded.substr(0, r.decoded.find('\0'));
        }
        EXPECT_TRUE(found) << p;
        json_object_put(doc);
    }
}

TEST(PayloadJson, BareValuesAreNumbersOrLiterals)
{
    struct row {
        const char* text;
        const char* json;
    };
    // Number texts pass through unchanged, with trailing zeros and exponent kept. JSON has no
    // spelling for nan or infinity, and an empty text would leave a key without a value, so these
    // become null.
    const row rows[] = {{"true", "true"},
                        {"false", "false"},
                        {"12.500000", "12.500000"},
                        {"1.000000e+01", "1.000000e+01"},
                        {"-2", "-2"},
                        {"4294967294", "4294967294"},
                        {"nan", "null"},
                        {"-inf", "null"},
                        {"-nan", "null"},
                        {"", "null"}};
    for (const row& r : rows)
        EXPECT_EQ(bare_json_value(r.text), r.json) << r.text;
    // The quoted form takes the text as it is, so nan needs no replacement here: inside quotes it
    // is an ordinary string.
    EXPECT_EQ(quoted_json_value("12.500000"), "\"12.500000\"");
    EXPECT_EQ(quoted_json_value("nan"), "\"nan\"");
}

TEST(PayloadBuffer, GrowsByThousandsWithoutLoss)
{
    // The capacity is a count kept beside the string and updated by append_to_payload. The same
    // variable has to accompany the same payload through all the appends.
    int capacity = PAYLOAD_START_CAPACITY;
    std::string payload;
    std::string expected;
    append_to_payload(capacity, payload, "{\"values\":{");
    expected = "{\"values\":{";
    std::vector<int> capacities;
    for (int i = 0; i < 64; ++i) {
        std::string id = "line_a_flow_meter_" + std::to_string(i);
        std::string piece = tag_entry(i == 0, id, "12.500000");
        append_to_payload(capacity, payload, piece);
        expected += piece;
        // Records a capacity only when it differs from the last one, so the list shows the growth
        // steps in order, whatever the number of appends between them.
        if (capacities.empty() || capacities.back() != capacity)
            capacities.push_back(capacity);
        // Strictly less: at least one character of the capacity stays free after every append.
        ASSERT_LT(payload.size(), static_cast<std::size_t>(capacity));
    }
    append_to_payload(capacity, payload, PAYLOAD_CLOSING);
    expected += PAYLOAD_CLOSING;
    EXPECT_EQ(payload, expected);
    // The opening takes 11 characters and the entries 2357 (35 for the first, nine of 36, then 54
    // of 37). With the closing that makes 2370, so the capacity passes 2000 and ends at 3000.
    EXPECT_EQ(capacities, (std::vector<int>{1000, 2000, 3000}));
    json_object* doc = parse_strict(payload);
    ASSERT_NE(doc, nullptr);
    json_object* values = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(doc, "values", &values));
    // Equal keys would collapse into one while parsing, so 64 members also show that every id
    // arrived intact and distinct.
    EXPECT_EQ(json_object_object_length(values), 64);
    json_object_put(doc);
}

TEST(PayloadBuffer, LongPieceIsKeptWhole)
{
    // A cut piece would leave an open string behind it; the buffer grows as far as needed.
    int capacity = PAYLOAD_START_CAPACITY;
    std::string payload(990, 'x');
    // The piece is 1509 characters: the 1500 of the id and 9 for the comma, the quotes, the "tag."
    // prefix, the colon and the value.
    std::string piece = tag_entry(false, std::string(1500, 'k'), "1");
    append_to_payload(capacity, payload, piece);
    EXPECT_EQ(payload.size(), 990 + piece.size());
    EXPECT_EQ(payload.substr(990), piece);
    // 990 + 1509 = 2499 characters, so a single append has to grow the capacity by two steps, from
    // 1000 to 3000. One step would not have held the piece.
    EXPECT_EQ(capacity, 3000);
}

TEST(PayloadBuffer, ReusedEntryHoldsOnlyTheLatestTag)
{
    // One buffer serves every tag of a pass: nothing of a longer or escaped entry before
    // may be left in a shorter one after it.
    struct row {
        bool first;
        std::string id;
        const char* value;
        const char* entry;
    };
    // The order of the rows matters: a 40-letter id comes right before "7", and escaped ids come
    // before an empty and a plain one, so leftovers of an earlier entry would show in the next.
    const row rows[] = {
        {true, std::string(40, 'a'), "1", "\"tag.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\":1"},
        {false, "7", "-2147483648", ",\"tag.7\":-2147483648"},
        {false, "q\"\\\n\x7f", "true", ",\"tag.q\\\"\\\\\\u000a\\u007f\":true"},
        {false, "caf\xc3\xa9\xff", "null", ",\"tag.caf\xc3\xa9\\ufffd\":null"},
        {true, "", "0", "\"tag.\":0"},
        {false, "8", "\"x\"", ",\"tag.8\":\"x\""},
    };
    // Declared outside the loop on purpose of the check: a fresh string for each row could not
    // reveal leftovers.
    std::string piece;
    for (const row& r : rows) {
        make_tag_entry(piece, r.first, r.id, r.value);
        EXPECT_EQ(piece, r.entry);
        // The variant that returns a new string has to give the same text as the one that refills
        // a buffer.
        EXPECT_EQ(tag_entry(r.first, r.id, r.value), r.entry);
    }
}

TEST(AlertCode, SeverityNamesAndClearedBit)
{
    struct row {
        int bit;
        opt_text severity;
        int previous;
        int code;
    };
    // A clear bit gives 0 whatever the severity and the previous code. With the bit set, the name
    // must match exactly: "minor", "MAJOR " with its trailing space and a missing severity all
    // keep the previous code, here 3, 2 and 4.
    const row rows[] = {{1, "WARNING", 0, 1},  {1, "MINOR", 0, 2},     {1, "MAJOR", 0, 3},
                        {1, "CRITICAL", 0, 4}, {0, "CRITICAL", 3, 0},  {1, "minor", 3, 3},
                        {1, "MAJOR ", 2, 2},   {1, std::nullopt, 4, 4}};
    for (const row& r : rows)
        EXPECT_EQ(alert_code_for(r.bit, r.severity, r.previous), r.code)
            << r.bit << " " << r.severity.value_or("(none)");
}

// ---- Values beyond the plain decoder: numbers, scaled numbers, texts and bits ----

TEST(PayloadNumber, FixedDecimalsOrTheShortestTextThatReadsBack)
{
    struct row {
        double v;
        int decimals;
        const char* text;  // null: no entry
    };
    // Zero or more decimals give a fixed, rounded form, and a negative count gives the shortest
    // text that reads back as the same double. NaN and the infinities give no text in either mode,
    // as JSON cannot carry them.
    const row rows[] = {
        {123.4, 1, "123.4"},
        {123.45, 0, "123"},
        {-0.5, 2, "-0.50"},
        {2.0 / 3.0, 10, "0.6666666667"},
        {0.1 * 3, -1, "0.30000000000000004"},  // the double the product is, not 0.3
        {0.1, -1, "0.1"},
        {-2.5, -1, "-2.5"},
        {1e21, -1, "1e+21"},
        {5e-324, -1, "5e-324"},
        {42, -1, "42"},
        {std::nan(""), -1, nullptr},
        {std::nan(""), 3, nullptr},
        {HUGE_VAL, -1, nullptr},
        {-HUGE_VAL, 2, nullptr},
    };
    for (const row& r : rows) {
        std::optional<std::string> got = json_number(r.v, r.decimals);
        if (!r.text) {
            EXPECT_FALSE(got) << r.v;
            continue;
        }
        ASSERT_TRUE(got) << r.v;
        EXPECT_EQ(*got, r.text) << r.v << " " << r.decimals;
        EXPECT_TRUE(is_json_number(*got)) << *got;
        // Only the shortest form promises an exact return. The fixed form may round, as 123.45
        // with 0 decimals becomes 123, so it is left out of this comparison.
        if (r.decimals < 0) {
            EXPECT_EQ(std::strtod(got->c_str(), nullptr), r.v) << *got;  // reads back exactly
        }
    }
    tag_value_options o;
    o.scaled = true;
    o.scale = 0.5;
    o.offset = -10;
    o.decimals = 2;
    // The scale is applied before the offset: 25 * 0.5 - 10 = 2.5, written with two decimals.
    // Adding the offset first would give 7.50.
    EXPECT_EQ(scaled_json_value(25, o), "2.50");
}

TEST(PayloadErrors, FailedTagsFollowTheValuesAsOneObject)
{
    extra_snapshot extra{"N/A", "N/A", "-71", "LTE"};
    std::string errors;
    // Both failures are collected in one string. The caller passes no first-entry flag here, yet
    // the entries come out with a comma between them.
    add_error_entry(errors, "1", "timeout");
    add_error_entry(errors, "x\"y", "exception 02");
    const std::string p = payload_header(1700000000123, false, extra) + tag_entry(true, "2", "5") +
                          payload_closing(errors);
    // payload_closing ends the values object before it opens "err", so the errors sit beside the
    // values and not among them. Tag ids are escaped here just as in the values.
    EXPECT_EQ(p,
              "{\"ts\":\"1700000000123\",\"ss\":-71,\"nt\":\"LTE\",\"values\":{\"tag.2\":5},"
              "\"err\":{\"tag.1\":\"timeout\",\"tag.x\\\"y\":\"exception 02\"}}");
    json_object* doc = parse_strict(p);
    ASSERT_NE(doc, nullptr) << p;
    json_object* err = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(doc, "err", &err));
    EXPECT_EQ(json_object_object_length(err), 2);
    json_object_put(doc);
    // Nothing failed: the closing of today's payloads.
    EXPECT_EQ(payload_closing(""), PAYLOAD_CLOSING);
    // Every tag failed: the values are empty, the document still whole.
    json_object* empty = parse_strict(payload_header(1, false, extra) + payload_closing(errors));
    EXPECT_NE(empty, nullptr);
    json_object_put(empty);
}

namespace {

using bytes = std::vector<uint8_t>;

// Eight bytes most significant first, from the host's own representation.
template <class T>
bytes big_endian(T v)
{
    // T has to be 8 bytes wide, since memcpy takes 8 bytes from `v`. A plain int argument would be
    // read past its end, so small numbers are passed as int64_t{-7}.
    bytes b(8);
    std::memcpy(b.data(), &v, 8);
    if constexpr (std::endian::native == std::endian::little)
        std::reverse(b.begin(), b.end());
    return b;
}

// Works on its own copy, so the argument is left as it was. It turns most-significant-first bytes
// into the order the 87654321 formats expect.
bytes reversed(bytes b)
{
    std::reverse(b.begin(), b.end());
    return b;
}

// Read function 3 is common to all these tags, so the rows differ only in format, options and
// data. With the options left at their defaults, a format such as 32bit_float1234 stays with the
// plain decoder.
tag_config modbus_tag(const char* format, tag_value_options o = {})
{
    tag_config t;
    t.data_format = format;
    t.read_function = 3;
    t.value = o;
    return t;
}

// The length counts registers of two bytes, not characters: text_of(2) goes with 4 bytes of data
// and text_of(3) needs 6.
tag_value_options text_of(int length)
{
    tag_value_options o;
    o.length = length;
    return o;
}

// Bits are numbered from the least significant one of the register after its bytes are put in
// order: 0x8000 has bit 15 set and bit 0 clear.
tag_value_options bit_of(int bit)
{
    tag_value_options o;
    o.bit = bit;
    return o;
}

// The result is value * scale + offset. A negative `decimals` asks for the shortest text. The
// `scaled` flag is set even for a scale of 1 and an offset of 0, which lets a row ask for decimals
// alone.
tag_value_options scaled(double scale, double offset, int decimals)
{
    tag_value_options o;
    o.scaled = true;
    o.scale = scale;
    o.offset = offset;
    o.decimals = decimals;
    return o;
}

}  // namespace

TEST(ModbusEntry, EveryLongFormatAndOptionAsItsJsonValue)
{
    struct row {
        const char* what;
        tag_config tag;
        bytes data;
        const char* json;  // null: no entry
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Some rows traced: 04 D2 is 1234, times 0.1 gives 123.4; FF FF is -1, times 2 plus 100 gives
    // 98; 41 20 00 00 is 10.0, doubled 20.00. The low-first text B A, space C is swapped within
    // each register to "ABC " and loses its trailing space, as the high-first one loses its
    // trailing NUL.
    const row rows[] = {
        {"int64 min", modbus_tag("64bit_int12345678"),
         big_endian(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {"int64 max, all reversed", modbus_tag("64bit_int87654321"),
         reversed(big_endian(std::numeric_limits<int64_t>::max())), "9223372036854775807"},
        {"uint64 max", modbus_tag("64bit_uint21436587"), bytes(8, 0xFF), "18446744073709551615"},
        {"float64 in float32's form", modbus_tag("64bit_float12345678"), big_endian(10.0),
         "1.000000e+01"},
        {"float64 max", modbus_tag("64bit_float12345678"),
         big_endian(std::numeric_limits<double>::max()), "1.797693e+308"},
        {"float64 NaN left out", modbus_tag("64bit_float12345678"), big_endian(nan), nullptr},
        {"float64 +inf left out", modbus_tag("64bit_float87654321"), reversed(big_endian(inf)),
         nullptr},
        {"float64 -inf left out", modbus_tag("64bit_float12345678"), big_endian(-inf), nullptr},
        {"odd-length text",
         modbus_tag("string_hi_first", text_of(2)),
         {'A', 'B', 'C', 0},
         "\"ABC\""},
        {"low-first text",
         modbus_tag("string_low_first", text_of(2)),
         {'B', 'A', ' ', 'C'},
         "\"ABC\""},
        {"text with quotes, escaped",
         modbus_tag("string_hi_first", text_of(2)),
         {'a', '"', '\\', 'b'},
         "\"a\\\"\\\\b\""},
        {"not UTF-8: U+FFFD",
         modbus_tag("string_hi_first", text_of(2)),
         {0xC3, 'A', 0xFF, 0},
         "\"\\ufffdA\\ufffd\""},
        {"UTF-8 kept", modbus_tag("string_hi_first", text_of(1)), {0xC3, 0xA9}, "\"\xC3\xA9\""},
        {"bit 15 of a high-first register",
         modbus_tag("16bit_uint_hi_first", bit_of(15)),
         {0x80, 0x00},
         "true"},
        {"bit 0 clear", modbus_tag("16bit_int_hi_first", bit_of(0)), {0x80, 0x00}, "false"},
        {"bit 8 of a low-first register",
         modbus_tag("16bit_uint_low_first", bit_of(8)),
         {0x00, 0x01},
         "true"},
        {"int16 scaled, 1 decimal",
         modbus_tag("16bit_int_hi_first", scaled(0.1, 0, 1)),
         {0x04, 0xD2},
         "123.4"},
        {"int16 -1 scaled with offset",
         modbus_tag("16bit_int_hi_first", scaled(2, 100, -1)),
         {0xFF, 0xFF},
         "98"},
        {"uint32 scaled, shortest",
         modbus_tag("32bit_uint1234", scaled(0.001, 0, -1)),
         {0x00, 0x00, 0x04, 0xD2},
         "1.234"},
        {"float32 scaled",
         modbus_tag("32bit_float1234", scaled(2, 0, 2)),
         {0x41, 0x20, 0, 0},
         "20.00"},
        {"float32 NaN scaled: left out",
         modbus_tag("32bit_float1234", scaled(1, 0, 2)),
         {0x7F, 0xC0, 0, 0},
         nullptr},
        {"int64 decimals alone", modbus_tag("64bit_int12345678", scaled(1, 0, 3)),
         big_endian(int64_t{-7}), "-7.000"},
    };
    extra_snapshot extra{"N/A", "N/A", "-71", "LTE"};
    for (const row& r : rows) {
        const tag_value v = modbus_entry_value(r.tag, r.data);
        // A value left out is not a failure: NaN and infinity give neither a value nor an error,
        // unlike data that is too short.
        EXPECT_FALSE(v.failed()) << r.what;
        if (!r.json) {
            // The message is built only when the check fails, that is when a value exists, so `*v`
            // is not read from an empty result.
            EXPECT_FALSE(v.has_value()) << r.what << " " << *v;
            continue;
        }
        ASSERT_TRUE(v.has_value()) << r.what;
        EXPECT_EQ(*v, r.json) << r.what;
        // Puts the value into a complete payload, since a text can equal the expected one and
        // still has to be valid JSON in its place after the key.
        json_object* doc = parse_strict(payload_header(1, false, extra) + tag_entry(true, "t", *v) +
                                        std::string(PAYLOAD_CLOSING));
        EXPECT_NE(doc, nullptr) << r.what << " " << *v;
        json_object_put(doc);
    }
}

TEST(ModbusEntry, DataShorterThanTheValueIsABadReply)
{
    struct row {
        tag_config tag;
        bytes data;
    };
    // Each row falls short of its need: 6 bytes where a 64-bit value takes 8, 4 where three
    // registers of text take 6, and 1 where a single bit still needs its whole 2-byte register.
    const row rows[] = {
        {modbus_tag("64bit_int12345678"), bytes(6, 0)},
        {modbus_tag("string_hi_first", text_of(3)), bytes(4, 'a')},
        {modbus_tag("16bit_uint_hi_first", bit_of(1)), bytes(1, 0)},
    };
    for (const row& r : rows) {
        const tag_value v = modbus_entry_value(r.tag, r.data);
        EXPECT_FALSE(v.has_value());
        EXPECT_STREQ(v.failure.data(), "bad reply") << *r.tag.data_format;
    }
}

TEST(ModbusEntry, OnlyTheNewFormatsAndOptionsLeaveThePlainDecoder)
{
    EXPECT_TRUE(modbus_tag_is_plain(modbus_tag("32bit_float1234")));
    EXPECT_TRUE(modbus_tag_is_plain(modbus_tag("16bit")));  // no decoding, as before
    EXPECT_FALSE(modbus_tag_is_plain(modbus_tag("64bit_float12345678")));
    EXPECT_FALSE(modbus_tag_is_plain(modbus_tag("string_hi_first", text_of(1))));
    EXPECT_FALSE(modbus_tag_is_plain(modbus_tag("16bit_int_hi_first", bit_of(0))));
    // Scaling by 1 with offset 0 changes no number, yet the tag still leaves the plain decoder.
    EXPECT_FALSE(modbus_tag_is_plain(modbus_tag("16bit_int_hi_first", scaled(1, 0, -1))));
}

TEST(FerroxEntry, ScaledNumbersAreBareOverBothTransportsTheRestAsBefore)
{
    const tag_value_options tenth = scaled(0.1, 0, 1);
    // The bytes form 0xFC18, which is 64536 unsigned and 64536 - 65536 = -1000 as a signed 16-bit
    // value.
    const bytes mi = {0x18, 0xFC};  // -1000, low byte first
    // The third argument decides the quoting of an unscaled value: false gives a bare number, true
    // the same digits in quotes.
    EXPECT_EQ(*ferrox_entry_value(FERROX_MI, mi, false), "-1000");
    EXPECT_EQ(*ferrox_entry_value(FERROX_MI, mi, true), "\"-1000\"");
    EXPECT_EQ(*ferrox_entry_value(FERROX_MI, mi, false, &tenth), "-100.0");
    // Scaling overrides the quoting: -1000 * 0.1 is written as the bare -100.0 even with the third
    // argument true.
    EXPECT_EQ(*ferrox_entry_value(FERROX_MI, mi, true, &tenth), "-100.0");
    const bytes dw = {0xFF, 0xFF, 0xFF, 0xFF};
    const tag_value_options shifted = scaled(1, -4294967295.0, -1);
    // The four FF bytes are read as unsigned 4294967295, which a double holds exactly, so the
    // offset brings it to 0. Read as signed they would be -1 and give a different result.
    EXPECT_EQ(*ferrox_entry_value(FERROX_DW, dw, true, &shifted), "0");
    // 12.5 as the MF operand's words: 41 48 00 00, each word low byte first.
    const bytes mf = {0x48, 0x41, 0x00, 0x00};
    EXPECT_EQ(*ferrox_entry_value(FERROX_MF, mf, false), "12.500000");
    const tag_value_options twice = scaled(2, 0.5, 2);
    // 12.5 * 2 + 0.5 = 25.5, written with two decimals.
    EXPECT_EQ(*ferrox_entry_value(FERROX_MF, mf, false, &twice), "25.50");
    // Options without scaling leave the value alone.
    const tag_value_options none{};
    EXPECT_EQ(*ferrox_entry_value(FERROX_MI, mi, true, &none), "\"-1000\"");
}

// The change filter of report changed: numbers by their deadband, anything else by its text.
TEST(ChangeFilter, NumbersByDeadbandOthersByText)
{
    struct row {
        const char* last;  // nullptr: nothing sent yet
        const char* now;
        double deadband;
        bool changed;
    };
    // A number counts as changed only when it moves by more than the deadband: from 10 with 0.5,
    // both 10.5 and 9.5 are still unchanged, while 10.50001 and 9.4 are changes. A step between a
    // number and null is a change even with a deadband of 100.
    const row rows[] = {
        {nullptr, "1", 0, true},
        {nullptr, "null", 5, true},
        {"1", "1", 0, false},
        {"1", "1.0", 0, false},  // the same number in another text
        {"1", "2", 0, true},
        {"10", "10.5", 0.5, false},
        {"10", "10.50001", 0.5, true},
        {"10", "9.5", 0.5, false},
        {"10", "9.4", 0.5, true},
        {"-3", "3", 5.9, true},
        {"1", "null", 100, true},
        {"null", "1", 100, true},
        {"null", "null", 0, false},
        {"true", "false", 0, true},
        {"true", "true", 0, false},
        {"\"a\"", "\"b\"", 10, true},
        {"\"1\"", "\"1.0\"", 10, true},   // texts are compared as texts
        {"1e400", "2e400", 1e300, true},  // beyond double: differing texts are a change
        {"1e400", "1e400", 0, false},
    };
    for (const row& r : rows) {
        // A default sent_value stands for nothing sent yet, which makes any first value a change,
        // null included. The flag is set together with the text only when the row has an earlier
        // value.
        sent_value last;
        if (r.last)
            last = {true, r.last};
        EXPECT_EQ(value_changed(last, r.now, r.deadband), r.changed)
            << (r.last ? r.last : "(none)") << " -> " << r.now << " deadband " << r.deadband;
    }
}
