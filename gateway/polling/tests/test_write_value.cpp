// Cloud write values against what the tag can hold: what is taken, as which text, and what
// is refused (nothing may reach the PLC as some other number).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gateway/ferrox/ferrox.h"
#include "gateway/modbus/modbus.h"
#include "gateway/polling/payload.h"
#include "gateway/polling/write_value.h"

namespace {

using k = number_kind;

struct row {
    number_kind kind;
    const char* json;
    std::optional<std::string> sent;  // nothing: refused
};

}  // namespace

TEST(WriteValue, TakenAsTheBuildersTextOrRefused)
{
    const row rows[] = {
        // Numbers and whole-number texts, today's "42" among them.
        {k::int16, "42", "42"},
        {k::int16, "\"42\"", "42"},
        {k::int16, "-32768", "-32768"},
        {k::int16, "32768", std::nullopt},
        {k::uint16, "-1", std::nullopt},
        {k::uint16, "65535", "65535"},
        {k::uint16, "70000", std::nullopt},
        {k::word16, "-1", "-1"},
        {k::word16, "65535", "65535"},
        {k::int32, "-2147483648", "-2147483648"},
        {k::int32, "2147483648", std::nullopt},
        {k::uint32, "4294967295", "4294967295"},
        {k::uint32, "4294967296", std::nullopt},
        {k::int8, "-129", std::nullopt},
        {k::uint8, "255", "255"},
        {k::int16, "99999999999999999999999", std::nullopt},
        // What the review saw written as 0.
        {k::int16, "\"abc\"", std::nullopt},
        {k::int16, "{\"set\":520}", std::nullopt},
        {k::int16, "[520]", std::nullopt},
        {k::int16, "true", std::nullopt},
        {k::int16, "null", std::nullopt},
        {k::int16, "12.5", std::nullopt},
        {k::int16, "\" 42\"", std::nullopt},
        {k::int16, "\"+42\"", std::nullopt},
        {k::int16, "\"42abc\"", std::nullopt},
        {k::int16, "\"\"", std::nullopt},
        // Floats: any finite JSON number within float's range, bare or in a text.
        {k::float32, "12.5", "12.5"},
        {k::float32, "-1e3", "-1e3"},
        {k::float32, "\"7\"", "7"},
        {k::float32, "\"12.5\"", "12.5"},
        {k::float32, "\"12.5x\"", std::nullopt},
        {k::float32, "\" 12.5\"", std::nullopt},
        {k::float32, "1e39", std::nullopt},
        {k::float32, "\"nan\"", std::nullopt},
        // Bits.
        {k::bit, "true", "true"},
        {k::bit, "\"false\"", "false"},
        {k::bit, "1", "true"},
        {k::bit, "0", "false"},
        {k::bit, "2", std::nullopt},
        {k::bit, "\"1\"", std::nullopt},
        {k::bit, "\"on\"", std::nullopt},
        // 64 bits: the whole range, never wrapped.
        {k::int64, "-9223372036854775808", "-9223372036854775808"},
        {k::int64, "9223372036854775807", "9223372036854775807"},
        {k::int64, "9223372036854775808", std::nullopt},
        {k::int64, "\"-42\"", "-42"},
        {k::int64, "1.5", std::nullopt},
        {k::uint64, "18446744073709551615", "18446744073709551615"},
        {k::uint64, "18446744073709551616", std::nullopt},
        {k::uint64, "-1", std::nullopt},
        {k::uint64, "\"7\"", "7"},
        {k::float64, "1e300", "1e300"},
        {k::float64, "\"-2.5\"", "-2.5"},
        {k::float64, "1e309", std::nullopt},  // infinity
        {k::float64, "\"nan\"", std::nullopt},
        // A text's length is the tag's: without the tag nothing fits.
        {k::text, "\"ab\"", std::nullopt},
        // No write form: nothing; an operand the codec refuses itself: passed on to it.
        {k::none, "42", std::nullopt},
        {k::unchecked, "42", "42"},
    };
    for (const row& r : rows)
        EXPECT_EQ(checked_write_value(r.kind, r.json), r.sent) << r.json;
}

TEST(WriteValue, KindsFollowTheTagsTypeAndFormat)
{
    EXPECT_EQ(ferrox_write_kind(FERROX_MB), k::bit);
    EXPECT_EQ(ferrox_write_kind(FERROX_MI), k::int16);
    EXPECT_EQ(ferrox_write_kind(FERROX_ML), k::int32);
    EXPECT_EQ(ferrox_write_kind(FERROX_MF), k::float32);
    EXPECT_EQ(ferrox_write_kind(FERROX_DW), k::uint32);
    EXPECT_EQ(ferrox_write_kind(4), k::unchecked);
    struct mrow {
        int function;
        std::optional<std::string_view> format;
        number_kind kind;
    };
    const mrow rows[] = {
        {5, std::nullopt, k::bit},
        {6, "16bit_int_hi_first", k::int16},
        {6, "16bit_uint_low_first", k::uint16},
        {6, "8bit_uint", k::uint8},
        {6, "32bit_int1234", k::int16},  // one register holds 16 bits of it
        {6, std::nullopt, k::word16},
        {6, "32bit_float1234", k::none},
        {16, "32bit_uint4321", k::uint32},
        {16, "32bit_float2143", k::float32},
        {16, std::nullopt, k::none},  // would send zeros
        {3, "16bit_int_hi_first", k::none},
    };
    for (const mrow& r : rows)
        EXPECT_EQ(modbus_write_kind(r.function, r.format), r.kind)
            << r.function << " " << r.format.value_or("-");
}

namespace {

tag_config scaled_tag(double scale, double offset)
{
    tag_config t;
    t.value.scaled = true;
    t.value.scale = scale;
    t.value.offset = offset;
    return t;
}

}  // namespace

TEST(WriteValue, ScaledValuesGoBackToWholeRawValuesInRange)
{
    struct srow {
        tag_config tag;
        number_kind kind;
        const char* json;
        std::optional<std::string> sent;
    };
    const srow rows[] = {
        {scaled_tag(0.1, 0), k::int16, "123.4", "1234"},  // 1233.9999999999998 in double
        {scaled_tag(0.1, 0), k::int16, "\"123.4\"", "1234"},
        {scaled_tag(0.1, 0), k::int16, "-3276.8", "-32768"},
        {scaled_tag(0.1, 0), k::int16, "3276.8", std::nullopt},     // 32768: out of range
        {scaled_tag(0.1, 0), k::int16, "123.45", std::nullopt},     // 1234.5: not a raw value
        {scaled_tag(0.1, 0), k::int16, "123.40001", std::nullopt},  // 1e-4 off: 8e-8 relative
        {scaled_tag(0.1, 0), k::int16, "123.4000001", "1234"},      // 1e-6 off: 8e-10 relative
        {scaled_tag(2, 100), k::uint16, "98", std::nullopt},  // raw -1 for an unsigned register
        {scaled_tag(2, 100), k::int16, "98", "-1"},
        {scaled_tag(-1, 0), k::uint32, "-4294967295", "4294967295"},
        {scaled_tag(1, 0.5), k::int32, "10", std::nullopt},
        {scaled_tag(1e-3, 0), k::int64, "1e20", std::nullopt},  // beyond 64 bits
        {scaled_tag(1, 0), k::uint64, "18446744073709551616", std::nullopt},
        {scaled_tag(1, -273.15), k::float32, "0", "273.15"},
        {scaled_tag(1e-30, 0), k::float32, "1e10", std::nullopt},  // beyond float's range
        {scaled_tag(0.5, 0), k::float64, "1.25", "2.5"},
        {scaled_tag(0.1, 0), k::int16, "true", std::nullopt},
        {scaled_tag(0.1, 0), k::bit, "true", "true"},  // not scaled: a bit stays a bit
        {scaled_tag(0.1, 0), k::none, "1", std::nullopt},
    };
    for (const srow& r : rows)
        EXPECT_EQ(checked_tag_write_value(r.tag, r.kind, r.json), r.sent)
            << r.json << " scale " << r.tag.value.scale;
}

TEST(WriteValue, ScaledReadAndWriteRoundTrip)
{
    // What a scaled tag publishes, written back, gives the raw value it was read from.
    tag_config t = scaled_tag(0.01, -40);
    t.value.decimals = 2;
    for (int raw : {-32768, -1, 0, 1, 4000, 12345, 32767}) {
        const std::optional<std::string> shown = scaled_json_value(raw, t.value);
        ASSERT_TRUE(shown) << raw;
        EXPECT_EQ(checked_tag_write_value(t, k::int16, *shown), std::to_string(raw)) << *shown;
    }
    t.value.decimals = -1;
    for (int raw : {-32768, -1, 0, 3, 32767}) {
        const std::optional<std::string> shown = scaled_json_value(raw, t.value);
        EXPECT_EQ(checked_tag_write_value(t, k::int16, *shown), std::to_string(raw)) << *shown;
    }
}

TEST(WriteValue, TextTagsTakeAJsonStringOfTheirLength)
{
    tag_config t;
    t.value.length = 2;  // four characters
    struct trow {
        const char* json;
        std::optional<std::string> sent;
    };
    const trow rows[] = {
        {"\"ABCD\"", "ABCD"},
        {"\"AB\"", "AB"},
        {"\"\"", ""},
        {"\"ABCDE\"", std::nullopt},
        {"\"a\\\"b\"", "a\"b"},
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},  // a pair of surrogates: 4 bytes
        {"\"\\ud83d\"", std::nullopt},               // half a pair
        {"\"a\\u0000\"", std::nullopt},              // a NUL cannot be carried
        {"\"a\\x\"", std::nullopt},
        {"\"a\"b\"", std::nullopt},
        {"1234", std::nullopt},
        {"true", std::nullopt},
    };
    for (const trow& r : rows)
        EXPECT_EQ(checked_tag_write_value(t, k::text, r.json), r.sent) << r.json;
}
