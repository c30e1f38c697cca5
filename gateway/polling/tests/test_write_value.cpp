// Cloud write values against what the tag can hold: what is taken, as which text, and what
// is refused (nothing may reach the PLC as some other number).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gateway/ferrox/ferrox.h"
#include "gateway/modbus/modbus.h"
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
