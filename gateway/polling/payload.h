// The telemetry payload of one poll cycle: the header with the time stamp and the radio
// and position texts, one entry per tag read and per alert that changed, and the closing.
// Every text that lands inside a JSON string is escaped and every bare value is checked,
// so the payload is valid JSON whatever the modem, the GPS or the configuration delivered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/records/records.h"
// Its texts are escaped by the rule "checked UTF-8" (json_escape, append_json_escaped).
#include "platform/json_text/json_text.h"

// Appends `piece` to `payload`, growing its capacity in steps of 1000 bytes until the
// text and its terminator fit. Ends the process (status 1) when memory runs out.
void append_to_payload(int& payload_capacity, std::string& payload, std::string_view piece);

// True when `text` is a JSON number exactly (no blanks, no leading '+', no "nan").
bool is_json_number(std::string_view text);

// A decoder's value text as a bare JSON value: numbers and true/false as they are,
// anything else (nan, inf, garbage) as null.
std::string bare_json_value(std::string_view text);
// A value text as a JSON string.
std::string quoted_json_value(std::string_view text);

// The four texts of extra_data, copied while extra_data_mutex is held.
struct extra_snapshot {
    std::string lon, lat, signal_strength, network_type;
};
extra_snapshot copy_extra_data(const extra_data_record& extra);

// The header up to and including `"values":{`. "ss" is bare when the signal strength is
// a number and null otherwise; with `gps` the position comes first.
std::string payload_header(int64_t ts_ms, bool gps, const extra_snapshot& extra);

// `"tag.<id>":<value_json>`, with a leading comma unless it is the cycle's first entry.
std::string tag_entry(bool first, std::string_view tag_id, std::string_view value_json);
// The same entry in `piece`, whose capacity is kept: a pass reuses one for every tag.
void make_tag_entry(std::string& piece, bool first, std::string_view tag_id,
                    std::string_view value_json);
// `"alert.<index>":<code>`, the same way.
std::string alert_entry(bool first, std::string_view index, int code);

inline constexpr std::string_view PAYLOAD_CLOSING = "}}";

// A number as a JSON value: with `decimals` (0-10) digits after the point, or (-1) the
// shortest text that reads back as the same double; nothing for NaN and the infinities,
// which JSON cannot carry.
std::optional<std::string> json_number(double v, int decimals);
// A tag's raw value by its options: raw x scale + offset, in double, as json_number gives it.
std::optional<std::string> scaled_json_value(double raw, const tag_value_options& o);

// `"tag.<id>":"<reason>"` added to a cycle's list of failed tags (with a comma after the
// first).
void add_error_entry(std::string& errors, std::string_view tag_id, std::string_view reason);
// The end of a payload: PAYLOAD_CLOSING, or with failed tags listed `},"err":{<list>}}`.
std::string payload_closing(std::string_view errors);

// Report by exception: what went out last of one tag.
struct sent_value {
    bool known = false;  // anything sent yet
    std::string json;    // the value as it was sent
};
// Whether a tag's value is to go out: when nothing was sent yet; for two numbers, when they
// differ by more than `deadband`; otherwise when the text differs (a string, a boolean, a
// number turned null or back).
bool value_changed(const sent_value& last, std::string_view value_json, double deadband);

// The alert code of a state bit: 0 when clear; when set, 1-4 by severity ("WARNING",
// "MINOR", "MAJOR", "CRITICAL", exact). A set bit with any other severity keeps `previous`.
int alert_code_for(int bit, const opt_text& severity, int previous);
