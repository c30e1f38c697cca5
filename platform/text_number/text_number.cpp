/*
 * Reads decimal text in two stages: one scan collects a sign and a capped 64-bit magnitude, then
 * each conversion fits that pair to its own 32-bit range. A null text reads as 0 and matches
 * neither word list.
 */
#include "platform/text_number/text_number.h"

#include <array>
#include <cstring>
#include <string_view>

namespace {

struct decimal_reading {
    bool negative = false;
    uint64_t magnitude = 0;  // saturates well above the 32-bit range
};

// Once capped, one more digit gives at most 10 * 2^40 + 9, which fits 64 bits, so a long run of
// digits cannot wrap back into range.
constexpr uint64_t MAGNITUDE_CAP = uint64_t{1} << 40;

bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

decimal_reading read_decimal(const char* text)
{
    decimal_reading r;
    if (!text)
        return r;
    while (is_c_space(*text))
        ++text;
    if (*text == '+' || *text == '-')
        r.negative = *text++ == '-';
    for (; *text >= '0' && *text <= '9'; ++text) {
        r.magnitude = r.magnitude * 10 + static_cast<uint64_t>(*text - '0');
        if (r.magnitude > MAGNITUDE_CAP)
            r.magnitude = MAGNITUDE_CAP;
    }
    return r;
}

bool is_one_of(const char* text, const std::array<std::string_view, 3>& words)
{
    if (!text)
        return false;
    std::string_view t(text);
    for (auto w : words)
        if (t == w)
            return true;
    return false;
}

}  // namespace

int32_t text_to_int32(const char* text)
{
    const auto r = read_decimal(text);
    // "-2147483648" has magnitude 2^31, which int32_t cannot hold before negation, so it takes the
    // INT32_MIN branch.
    if (r.negative)
        return r.magnitude >= uint64_t{1} << 31 ? INT32_MIN : -static_cast<int32_t>(r.magnitude);
    return r.magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(r.magnitude);
}

uint32_t text_to_uint32(const char* text)
{
    const auto r = read_decimal(text);
    if (r.magnitude > UINT32_MAX)
        return UINT32_MAX;
    const auto m = static_cast<uint32_t>(r.magnitude);
    // "-1" gives 4294967295; the limit above applies before the sign.
    return r.negative ? 0u - m : m;
}

bool text_is_true_word(const char* text)
{
    return is_one_of(text, {"true", "TRUE", "True"});
}

bool text_is_false_word(const char* text)
{
    return is_one_of(text, {"false", "FALSE", "False"});
}
