// The gateway's two ways of writing a text as the inside of a JSON string. They differ on
// purpose, each keeping what its readers have always been given:
//
// Rule "checked UTF-8" (escape_json_checked_utf8; append_json_escaped, json_escape): the
//   telemetry payload's texts (tag ids, alert indexes, a failed tag's reason, the radio and
//   position texts), which come from the configuration, the modem or the GPS and may hold
//   anything.
//     '"' and '\' as \" and \\;
//     bytes below 0x20, and 0x7F, as \u00xx;
//     a valid UTF-8 sequence as it is;
//     any other byte (a cut or foreign sequence, an overlong form, a surrogate) as \ufffd.
//   The payload is thus valid UTF-8 JSON whatever came in.
//
// Rule "json-c" (escape_json_like_json_c): the status file's texts, written piece by piece
//   but byte for byte as json-c prints them (with JSON_C_TO_STRING_NOSLASHESCAPE), which is
//   what --status and other readers of the file parse.
//     '"' and '\' as \" and \\;
//     \b \f \n \r \t by name, every other byte below 0x20 as \u00xx;
//     every other byte (0x7F, UTF-8 or not) as it is.
//
// Both hand the escaped text to `put` (called with std::string_view pieces), so a caller
// may write into a string or a fixed buffer without an allocation of its own.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// Length of the valid UTF-8 sequence at the start of `s` (not empty), or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s);

namespace json_text_detail {

template <class Put>
void put_u_escape(unsigned char c, Put& put)
{
    char esc[8];
    const int n = std::snprintf(esc, sizeof esc, "\\u%04x", c);
    put(std::string_view(esc, static_cast<std::size_t>(n)));
}

// The walk both rules share: each run of bytes that stand for themselves (plain_byte) goes
// to `put` in one piece; at any other byte, `special` puts its escape and returns how many
// bytes it took.
template <class Plain, class Special, class Put>
void escape_runs(std::string_view text, Plain plain_byte, Special special, Put& put)
{
    while (!text.empty()) {
        std::size_t plain = 0;
        while (plain < text.size() && plain_byte(static_cast<unsigned char>(text[plain])))
            ++plain;
        if (plain)
            put(text.substr(0, plain));
        text.remove_prefix(plain);
        if (!text.empty())
            text.remove_prefix(special(text));
    }
}

}  // namespace json_text_detail

template <class Put>
void escape_json_checked_utf8(std::string_view text, Put&& put)
{
    auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; };
    auto special = [&put](std::string_view s) -> std::size_t {
        const auto c = static_cast<unsigned char>(s[0]);
        if (c == '"' || c == '\\') {
            put(std::string_view(c == '"' ? "\\\"" : "\\\\"));
        } else if (c < 0x20 || c == 0x7F) {
            json_text_detail::put_u_escape(c, put);
        } else if (const std::size_t n = utf8_sequence_length(s)) {
            put(s.substr(0, n));
            return n;
        } else {
            put(std::string_view("\\ufffd"));  // a cut or foreign byte sequence
        }
        return 1;
    };
    json_text_detail::escape_runs(text, plain, special, put);
}

template <class Put>
void escape_json_like_json_c(std::string_view text, Put&& put)
{
    auto plain = [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; };
    auto special = [&put](std::string_view s) -> std::size_t {
        const auto c = static_cast<unsigned char>(s[0]);
        const char* named = c == '"'    ? "\\\""
                            : c == '\\' ? "\\\\"
                            : c == '\b' ? "\\b"
                            : c == '\f' ? "\\f"
                            : c == '\n' ? "\\n"
                            : c == '\r' ? "\\r"
                            : c == '\t' ? "\\t"
                                        : nullptr;
        if (named)
            put(std::string_view(named));
        else
            json_text_detail::put_u_escape(c, put);
        return 1;
    };
    json_text_detail::escape_runs(text, plain, special, put);
}

// Rule "checked UTF-8", appended to `out`.
void append_json_escaped(std::string& out, std::string_view text);
// Rule "checked UTF-8", as a new string.
std::string json_escape(std::string_view text);
