#include "platform/text_number/text_number.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

std::size_t shortest_double_text(double v, char* out, std::size_t size)
{
    if (size < 32 || !std::isfinite(v))
        return 0;
    // The fewest significant digits that read back to v: "%.*e" of them gives the digits
    // and the exponent, correctly rounded.
    char sci[40];
    int precision = 0;
    for (; precision < 17; ++precision) {
        std::snprintf(sci, sizeof sci, "%.*e", precision, v);
        if (std::strtod(sci, nullptr) == v)
            break;
    }
    std::snprintf(sci, sizeof sci, "%.*e", precision, v);
    const char* p = sci;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    char digits[20];
    int n = 0;
    for (; *p && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9')
            digits[n++] = *p;
    const int exponent = std::atoi(p + 1);
    // The exponent form: d[.ddd]e+XX (two exponent digits at least), as printf has it.
    char expo[40];
    int e_len = std::snprintf(expo, sizeof expo, "%s%c%s%.*s", negative ? "-" : "", digits[0],
                              n > 1 ? "." : "", n - 1, digits + 1);
    e_len += std::snprintf(expo + e_len, sizeof expo - static_cast<std::size_t>(e_len), "e%c%02d",
                           exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
    // The plain form of the same digits.
    char plain[400];
    int f_len = 0;
    if (negative)
        plain[f_len++] = '-';
    if (exponent < 0) {
        plain[f_len++] = '0';
        plain[f_len++] = '.';
        for (int i = 0; i < -exponent - 1 && f_len < 380; ++i)
            plain[f_len++] = '0';
        for (int i = 0; i < n; ++i)
            plain[f_len++] = digits[i];
    } else {
        for (int i = 0; i <= exponent && f_len < 380; ++i)
            plain[f_len++] = i < n ? digits[i] : '0';
        if (n > exponent + 1) {
            plain[f_len++] = '.';
            for (int i = exponent + 1; i < n; ++i)
                plain[f_len++] = digits[i];
        }
    }
    const bool use_plain = f_len <= e_len;
    if (use_plain && exponent >= n - 1) {
        // A whole number in the plain form is written exactly (as std::to_chars does), not
        // as its shortest digits padded with zeros: the two differ above 2^53.
        f_len = std::snprintf(plain, sizeof plain, "%.0f", v);
    }
    const char* text = use_plain ? plain : expo;
    const int len = use_plain ? f_len : e_len;
    if (static_cast<std::size_t>(len) > size)
        return 0;
    std::memcpy(out, text, static_cast<std::size_t>(len));
    return static_cast<std::size_t>(len);
}

bool text_to_double(std::string_view text, double& out)
{
    // A leading '+' is no part of a number here (nor of JSON's).
    if (text.empty() || text.size() > 64 || text[0] == '+' ||
        text.find_first_not_of("0123456789+-.eE") != std::string_view::npos)
        return false;
    char buf[65];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    char* end = nullptr;
    const double v = std::strtod(buf, &end);
    if (end != buf + text.size() || !std::isfinite(v))
        return false;
    out = v;
    return true;
}
