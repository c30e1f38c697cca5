#include "gateway/polling/write_value.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "gateway/polling/payload.h"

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
        default:
            return std::nullopt;
    }
}

std::optional<std::string> whole_in_range(std::string_view digits, const int_range& r)
{
    if (!is_whole_number(digits))
        return std::nullopt;
    const std::string text(digits);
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
    if (kind == number_kind::bit) {
        if (inner == "true" || (!quoted && inner == "1"))
            return std::string("true");
        if (inner == "false" || (!quoted && inner == "0"))
            return std::string("false");
        return std::nullopt;
    }
    if (kind == number_kind::float32) {
        // A set point sent as a text ("1.5") has always been taken: any JSON number in it.
        if (!is_json_number(inner))
            return std::nullopt;
        const std::string text(inner);
        const double v = std::strtod(text.c_str(), nullptr);
        if (!std::isfinite(v) || std::fabs(v) > FLT_MAX)
            return std::nullopt;
        return text;
    }
    const std::optional<int_range> r = range_of(kind);
    if (!r)
        return std::nullopt;
    return whole_in_range(inner, *r);
}
