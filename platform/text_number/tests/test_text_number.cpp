// The shortest double text made with printf must be the very text std::to_chars makes (the
// programs use the first so as not to carry the second's tables), and the double reader
// must take decimal numbers only.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "platform/text_number/text_number.h"

namespace {

std::string ours(double v)
{
    char buf[32];
    return std::string(buf, shortest_double_text(v, buf, sizeof buf));
}

std::string library(double v)
{
    char buf[64];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

TEST(ShortestDoubleText, IsTheLibrarysShortestForm)
{
    const double cases[] = {0.0,
                            -0.0,
                            1.0,
                            -1.0,
                            0.1,
                            0.3,
                            1.5,
                            100.0,
                            100000.0,
                            123456.0,
                            1e15,
                            1e16,
                            1e21,
                            1e22,
                            123456789012345680.0,
                            0.001,
                            0.0001,
                            1e-5,
                            1.5e-7,
                            2.5e-5,
                            3.14159,
                            -273.15,
                            1.0 / 3.0,
                            2.0 / 3.0,
                            9007199254740993.0,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::lowest(),
                            std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::denorm_min(),
                            5e-324,
                            4.9406564584124654e-324,
                            1.7976931348623157e308};
    for (double v : cases) {
        SCOPED_TRACE(library(v));
        EXPECT_EQ(ours(v), library(v));
    }
}

TEST(ShortestDoubleText, AgreesOnRandomBitPatternsAndScaledValues)
{
    std::mt19937_64 rng(20270102);
    int compared = 0;
    for (int i = 0; i < 20000; ++i) {
        const double v = std::bit_cast<double>(rng());
        if (!std::isfinite(v))
            continue;
        ASSERT_EQ(ours(v), library(v)) << i;
        ++compared;
    }
    // What a scaled register gives: raw x scale + offset.
    for (int raw = -2000; raw <= 2000; ++raw) {
        const double v = raw * 0.1 - 40.0;
        ASSERT_EQ(ours(v), library(v)) << raw;
    }
    EXPECT_GT(compared, 19000);
}

TEST(ShortestDoubleText, RefusesWhatItCannotWrite)
{
    char small[8];
    EXPECT_EQ(shortest_double_text(1.0, small, sizeof small), 0u);
    char buf[32];
    EXPECT_EQ(shortest_double_text(std::nan(""), buf, sizeof buf), 0u);
    EXPECT_EQ(shortest_double_text(INFINITY, buf, sizeof buf), 0u);
}

TEST(TextToDouble, TakesDecimalNumbersOnly)
{
    struct {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"1.5", true, 1.5},       {"-2", true, -2.0},  {"1e-3", true, 1e-3}, {"0", true, 0.0},
        {"-0.25E2", true, -25.0}, {"", false, 0},      {"+1", false, 0},     {" 1", false, 0},
        {"1 ", false, 0},         {"0x10", false, 0},  {"inf", false, 0},    {"nan", false, 0},
        {"1e999", false, 0},      {"1.2.3", false, 0}, {"1e", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        double v = -99;
        EXPECT_EQ(text_to_double(c.text, v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : -99);  // untouched when refused
    }
}
