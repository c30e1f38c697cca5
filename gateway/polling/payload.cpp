/*
 * Builds the JSON message of one PLC from pieces, and decides which alert code and which changed
 * values are to be reported. payload_header opens the message and its "values" object, the entry
 * functions make the members, and payload_closing ends both. Failures gather in a string of their
 * own meanwhile, because they form a second object behind the values. The caller must keep this
 * order and tell the entry functions which member is the first.
 */
#include "gateway/polling/payload.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "gateway/polling/defaults.h"
#include "gateway/records/stop.h"
#include "platform/log/log.h"
#include "platform/text_number/text_number.h"

void append_to_payload(int& payload_capacity, std::string& payload, std::string_view piece)
{
    // The sum must stay strictly below the capacity: with 100, a payload of 60 and a piece of 39
    // reach exactly 100 and already cause growth.
    if (payload.size() + piece.size() + 1 < static_cast<std::size_t>(payload_capacity)) {
        FLOG(4, "have enough memory allocated, copying data\n");
    } else {
        // Pieces are whole (a cut piece would break the JSON), so a long one may need more
        // than one step.
        int wanted = payload_capacity;
        while (payload.size() + piece.size() + 1 >= static_cast<std::size_t>(wanted))
            wanted += PAYLOAD_GROWTH_STEP;
        FLOG(4, "Allocating extra memory for the buffer, new size=%d\n", wanted);
        payload.reserve(static_cast<std::size_t>(wanted));  // a failure ends the process
        FLOG(4, "Allocated successfully\n");
        payload_capacity = wanted;
    }
    payload.append(piece);
}

// Follows the JSON grammar, which is stricter than strtod: "+1", ".5", "1.", "012", "nan" and the
// empty text are refused.
bool is_json_number(std::string_view t)
{
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i;
        // Reports whether at least one digit was passed, which each part of a number needs.
        return i > start;
    };
    if (i < t.size() && t[i] == '-')
        ++i;
    // A leading zero stands alone: in "012" the scan stops at the 1, and the final length test
    // refuses the text.
    if (i < t.size() && t[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits())
            return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == t.size();
}

std::string bare_json_value(std::string_view text)
{
    if (text == "true" || text == "false" || is_json_number(text))
        return std::string(text);
    // The text goes into the message without quotes, so anything that is not a JSON literal would
    // break the whole document.
    return "null";
}

std::string quoted_json_value(std::string_view text)
{
    std::string out(1, '"');
    append_json_escaped(out, text);
    out += '"';
    return out;
}

extra_snapshot copy_extra_data(const extra_data_record& extra)
{
    return {extra.lon, extra.lat, extra.signal_strength, extra.network_type};
}

std::string payload_header(int64_t ts_ms, bool gps, const extra_snapshot& extra)
{
    // The signal strength is written as a bare number and needs this check; the other fields are
    // quoted and escaped instead.
    const std::string ss = is_json_number(extra.signal_strength) ? extra.signal_strength : "null";
    std::string out = "{\"ts\":\"" + std::to_string(static_cast<long long>(ts_ms)) + "\"";
    if (gps)
        out += ",\"lon\":\"" + json_escape(extra.lon) + "\",\"lat\":\"" + json_escape(extra.lat) +
               "\"";
    out += ",\"ss\":" + ss + ",\"nt\":\"" + json_escape(extra.network_type) + "\",\"values\":{";
    return out;
}

void make_tag_entry(std::string& piece, bool first, std::string_view tag_id,
                    std::string_view value_json)
{
    // assign replaces the previous content, so one string can serve for all entries.
    piece.assign(first ? "\"tag." : ",\"tag.");
    append_json_escaped(piece, tag_id);
    piece += "\":";
    // Added without escaping: value_json must already be valid JSON, such as the result of
    // bare_json_value or quoted_json_value.
    piece += value_json;
}

std::string tag_entry(bool first, std::string_view tag_id, std::string_view value_json)
{
    std::string piece;
    make_tag_entry(piece, first, tag_id, value_json);
    return piece;
}

std::string alert_entry(bool first, std::string_view index, int code)
{
    return std::string(first ? "" : ",") + "\"alert." + json_escape(index) +
           "\":" + std::to_string(code);
}

std::optional<std::string> json_number(double v, int decimals)
{
    // JSON has no form for NaN or the infinities, so the caller gets nothing rather than a broken
    // number.
    if (!std::isfinite(v))
        return std::nullopt;
    if (decimals < 0) {
        std::array<char, 32> text{};  // the shortest form of any double fits in 24
        return std::string(text.data(), shortest_double_text(v, text.data(), text.size()));
    }
    // The first call only measures, since a large double in fixed notation can take over 300
    // characters. For 3.14159 with 2 decimals n is 4; the fifth character takes the terminator and
    // is then removed, leaving "3.14".
    const int n = std::snprintf(nullptr, 0, "%.*f", decimals, v);
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.*f", decimals, v);
    out.pop_back();
    return out;
}

std::optional<std::string> scaled_json_value(double raw, const tag_value_options& o)
{
    // A raw 250 with scale 0.1, offset -5 and one decimal gives "20.0". A product that overflows
    // to infinity gives nothing.
    return json_number(raw * o.scale + o.offset, o.decimals);
}

void add_error_entry(std::string& errors, std::string_view tag_id, std::string_view reason)
{
    // An empty string marks the first entry, so the caller must start each message with `errors`
    // empty.
    errors += errors.empty() ? "\"tag." : ",\"tag.";
    append_json_escaped(errors, tag_id);
    errors += "\":\"";
    append_json_escaped(errors, reason);
    errors += '"';
}

std::string payload_closing(std::string_view errors)
{
    if (errors.empty())
        return std::string(PAYLOAD_CLOSING);
    // The first brace closes "values"; the last two close "err" and the message.
    std::string out = "},\"err\":{";
    out += errors;
    out += "}}";
    return out;
}

namespace {
struct severity_code {
    std::string_view name;
    int code;
};
constexpr std::array<severity_code, 4> SEVERITY_CODES{
    {{"WARNING", 1}, {"MINOR", 2}, {"MAJOR", 3}, {"CRITICAL", 4}}};
}  // namespace

// A cleared bit is 0 whatever the severity. With the bit set, a severity that is absent or not
// spelled exactly as in the table keeps the previous code.
int alert_code_for(int bit, const opt_text& severity, int previous)
{
    if (bit == 0)
        return 0;
    if (severity)
        for (const auto& s : SEVERITY_CODES)
            if (*severity == s.name)
                return s.code;
    return previous;
}

bool value_changed(const sent_value& last, std::string_view value_json, double deadband)
{
    if (!last.known)
        return true;
    // Equal texts settle the matter without parsing; this also covers strings, true, false and
    // null, for which a deadband has no meaning.
    if (last.json == value_json)
        return false;
    if (!is_json_number(last.json) || !is_json_number(value_json))
        return true;
    const double a = std::strtod(last.json.c_str(), nullptr);
    // strtod needs a terminated string, which a string_view does not promise, hence the copy.
    const double b = std::strtod(std::string(value_json).c_str(), nullptr);
    // Beyond double's range both read as infinite: differing texts then count as a change.
    if (std::isinf(a) || std::isinf(b))
        return true;
    // A difference equal to the deadband is no change: 10 to 10.5 with 0.5 is held back. With a
    // deadband of 0, "10" and "10.0" count as the same value.
    return std::fabs(b - a) > deadband;
}
