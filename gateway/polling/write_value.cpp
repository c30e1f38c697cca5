/*
 * Decides whether a value from the cloud fits the tag it is meant for, and turns it into the text
 * to be written. With checked_tag_write_value, text tags go through json_string_bytes and scaled
 * ones through unscaled, which converts back to raw units and hands the result to
 * checked_write_value, where plain values go directly. A refusal at any stage is an empty
 * optional, with no reason given.
 */
#include "gateway/polling/write_value.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "gateway/polling/payload.h"
#include "platform/text_number/text_number.h"

namespace {

bool is_digits(std::string_view t)
{
    if (t.empty())
        return false;
    for (char c : t)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// A whole decimal number: optional minus, digits (no blanks, no plus, no leading zeros
// beyond a lone 0 are needed, but they are harmless and taken).
bool is_whole_number(std::string_view t)
{
    if (!t.empty() && t.front() == '-')
        t.remove_prefix(1);
    return is_digits(t) && t.size() <= 19;  // beyond any 32-bit range, and within int64
}

struct int_range {
    int64_t min, max;
};

// Kinds without an entry give nothing. uint64 is one of them: its upper limit does not fit the
// int64_t fields, so callers handle it apart. word16 spans both readings of 16 bits, so -1 and
// 65535 are both taken.
std::optional<int_range> range_of(number_kind kind)
{
    switch (kind) {
        case number_kind::int8:
            return int_range{-128, 127};
        case number_kind::uint8:
            return int_range{0, 255};
        case number_kind::int16:
            return int_range{-32768, 32767};
        case number_kind::uint16:
            return int_range{0, 65535};
        case number_kind::word16:
            return int_range{-32768, 65535};
        case number_kind::int32:
            return int_range{INT32_MIN, INT32_MAX};
        case number_kind::uint32:
            return int_range{0, UINT32_MAX};
        case number_kind::int64:
            return int_range{INT64_MIN, INT64_MAX};
        default:
            return std::nullopt;
    }
}

// The unsigned 64-bit whole numbers: digits only, up to 18446744073709551615.
std::optional<std::string> whole_uint64(std::string_view digits)
{
    // The digits test matters: strtoull accepts a minus and wraps the value round, so -1 would
    // come out as 18446744073709551615. Twenty digits can still be too many; 18446744073709551616
    // is caught by errno.
    if (!is_digits(digits) || digits.size() > 20)
        return std::nullopt;
    const std::string text(digits);
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0)
        return std::nullopt;
    return std::to_string(v);
}

std::optional<std::string> whole_in_range(std::string_view digits, const int_range& r)
{
    if (!is_whole_number(digits))
        return std::nullopt;
    const std::string text(digits);
    // strtoll does not reset errno on success, so an old error must be cleared first. Nineteen
    // digits can pass INT64_MAX: 9999999999999999999 is clamped with ERANGE, and only the errno
    // test keeps an int64 tag from taking the clamped number.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || v < r.min || v > r.max)
        return std::nullopt;
    return std::to_string(v);
}

}  // namespace

std::optional<std::string> checked_write_value(number_kind kind, std::string_view json)
{
    if (kind == number_kind::unchecked)
        return std::string(json);  // the builder judges the operand and refuses it
    if (kind == number_kind::none)
        return std::nullopt;
    const bool quoted = json.size() >= 2 && json.front() == '"' && json.back() == '"';
    const std::string_view inner = quoted ? json.substr(1, json.size() - 2) : json;
    // Bits take 0 and 1 only as bare numbers: "1" in quotes is refused, while true passes with or
    // without them.
    if (kind == number_kind::bit) {
        if (inner == "true" || (!quoted && inner == "1"))
            return std::string("true");
        if (inner == "false" || (!quoted && inner == "0"))
            return std::string("false");
        return std::nullopt;
    }
    if (kind == number_kind::float32 || kind == number_kind::float64) {
        // A set point sent as a text ("1.5") has always been taken: any JSON number in it.
        if (!is_json_number(inner))
            return std::nullopt;
        const std::string text(inner);
        const double v = std::strtod(text.c_str(), nullptr);
        // strtod turns 1e999 into infinity, refused for both kinds; 1e39 is a finite double but
        // beyond FLT_MAX, so only float64 takes it. An accepted text goes on as it was written,
        // not reformatted.
        if (!std::isfinite(v) || (kind == number_kind::float32 && std::fabs(v) > FLT_MAX))
            return std::nullopt;
        return text;
    }
    if (kind == number_kind::uint64)
        return whole_uint64(inner);
    if (kind == number_kind::text)
        return std::nullopt;  // only a tag knows its length
    const std::optional<int_range> r = range_of(kind);
    if (!r)
        return std::nullopt;
    // Digits only from here on: 520.0 and 5e2 are JSON numbers but are refused, and 007 goes on as
    // 7.
    return whole_in_range(inner, *r);
}

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Four hex digits at t[i..i+4), or -1.
long hex4(std::string_view t, std::size_t i)
{
    if (i + 4 > t.size())
        return -1;
    long v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
        const int d = hex_digit(t[k]);
        if (d < 0)
            return -1;
        v = v << 4 | d;
    }
    return v;
}

// cp must not be a surrogate, which json_string_bytes sees to. Bytes after the first carry six
// bits each: 0xE9 becomes C3 A9, and 0x1F600 becomes F0 9F 98 80.
void append_utf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The bytes of a JSON string literal (quotes included in `json`); nothing when it is not
// one, or holds a NUL (the write path carries C texts).
std::optional<std::string> json_string_bytes(std::string_view json)
{
    if (json.size() < 2 || json.front() != '"' || json.back() != '"')
        return std::nullopt;
    const std::string_view t = json.substr(1, json.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"' || static_cast<unsigned char>(c) < 0x20)
            return std::nullopt;
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash at the very end has escaped the closing quote, so the literal was never
        // closed.
        if (++i >= t.size())
            return std::nullopt;
        switch (t[i]) {
            case '"':
            case '\\':
            case '/':
                out += t[i];
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                long cp = hex4(t, i + 1);
                if (cp < 0)
                    return std::nullopt;
                // Leaves i on the last hex digit; the loop's own ++i then steps past it. The i +=
                // 6 after a surrogate pair does the same.
                i += 4;
                if (cp >= 0xD800 && cp < 0xDC00) {  // a high surrogate: its low half follows
                    // The low half must follow at once: backslash and u at i + 1 and i + 2, its
                    // digits from i + 3. Without them low is -1, which fails the range test like a
                    // wrong low half.
                    const bool escape = i + 2 < t.size() && t[i + 1] == '\\' && t[i + 2] == 'u';
                    const long low = escape ? hex4(t, i + 3) : -1;
                    if (low < 0xDC00 || low >= 0xE000)
                        return std::nullopt;
                    // For D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    return std::nullopt;
                }
                if (cp == 0)
                    return std::nullopt;
                append_utf8(out, static_cast<uint32_t>(cp));
                break;
            }
            default:
                return std::nullopt;
        }
    }
    if (out.find('\0') != std::string::npos)
        return std::nullopt;
    return out;
}

bool is_float_kind(number_kind kind)
{
    return kind == number_kind::float32 || kind == number_kind::float64;
}

bool is_integer_kind(number_kind kind)
{
    return range_of(kind).has_value() || kind == number_kind::uint64;
}

// The whole number nearest to v (halves away from zero), without libm: the programs link
// no shared maths library. From 2^52 on every double is whole already.
double nearest_whole(double v)
{
    constexpr double TWO_52 = 4503599627370496.0;
    if (std::fabs(v) >= TWO_52)
        return v;
    // The cast cuts towards zero, so the half is added on the side of v's sign: 2.5 becomes 3.0
    // and gives 3, -2.5 becomes -3.0 and gives -3. The size test above keeps the cast within long
    // long.
    const auto whole = static_cast<long long>(v + (v < 0 ? -0.5 : 0.5));
    return static_cast<double>(whole);
}

// A scaled tag's cloud value back in raw units, as the text checked_write_value takes.
std::optional<std::string> unscaled(const tag_value_options& o, number_kind kind,
                                    std::string_view json)
{
    const bool quoted = json.size() >= 2 && json.front() == '"' && json.back() == '"';
    const std::string_view inner = quoted ? json.substr(1, json.size() - 2) : json;
    if (!is_json_number(inner) || (!is_float_kind(kind) && !is_integer_kind(kind)))
        return std::nullopt;
    const double v = std::strtod(std::string(inner).c_str(), nullptr);
    // With scale 0.1 and offset -10, a value of 42 gives raw 520. A scale of 0 ends in infinity or
    // NaN, which the next test refuses.
    const double raw = (v - o.offset) / o.scale;
    if (!std::isfinite(raw))
        return std::nullopt;
    if (is_float_kind(kind)) {
        std::array<char, 32> text{};
        const std::size_t n = shortest_double_text(raw, text.data(), text.size());
        return checked_write_value(kind, std::string_view(text.data(), n));
    }
    const double whole = nearest_whole(raw);
    // Division seldom lands exactly: 0.3 / 0.1 gives 2.9999999999999996, taken as 3, while 0.35 /
    // 0.1 is about 3.5 and refused. The max keeps the allowance at 1e-9 for raw values below 1.
    if (std::fabs(raw - whole) > 1e-9 * std::max(1.0, std::fabs(raw)))
        return std::nullopt;  // between two raw values: no write would give it back
    // Beyond 64 bits the conversion below would be undefined; the range check does the rest.
    constexpr double TWO_63 = 9223372036854775808.0;
    if (kind == number_kind::uint64) {
        // 2^64 itself must be refused, hence >=. A double holds that limit exactly, whereas
        // UINT64_MAX would round up to it.
        if (whole < 0 || whole >= 2 * TWO_63)
            return std::nullopt;
        return checked_write_value(kind, std::to_string(static_cast<unsigned long long>(whole)));
    }
    if (whole < -TWO_63 || whole >= TWO_63)
        return std::nullopt;
    return checked_write_value(kind, std::to_string(static_cast<long long>(whole)));
}

}  // namespace

std::optional<std::string> checked_tag_write_value(const tag_config& tag, number_kind kind,
                                                   std::string_view json)
{
    if (kind == number_kind::text) {
        std::optional<std::string> bytes = json_string_bytes(json);
        if (!bytes || bytes->size() > 2 * static_cast<std::size_t>(tag.value.length))
            return std::nullopt;
        return bytes;
    }
    // Scaling is passed over for bits: unscaled would refuse them, as they are neither a float nor
    // an integer kind.
    if (tag.value.scaled && kind != number_kind::bit)
        return unscaled(tag.value, kind, json);
    return checked_write_value(kind, json);
}
