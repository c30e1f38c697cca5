// The gateway's two ways of writing a text as the inside of a JSON string. They differ on
// purpose, each keeping what its readers have always been given:
//
// Rule "checked UTF-8" (escape_json_checked_utf8; append_json_escaped, json_escape): the
//   telemetry payload's texts (tag ids, alert indexes, the radio and position texts), which
//   come from the configuration, the modem or the GPS and may hold anything.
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
}  // namespace json_text_detail

template <class Put>
void escape_json_checked_utf8(std::string_view text, Put&& put)
{
    while (!text.empty()) {
        // The run of bytes that stand for themselves goes over in one piece.
        std::size_t plain = 0;
        while (plain < text.size()) {
            const auto c = static_cast<unsigned char>(text[plain]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F)
                break;
            ++plain;
        }
        if (plain)
            put(text.substr(0, plain));
        text.remove_prefix(plain);
        if (text.empty())
            break;
        const auto c = static_cast<unsigned char>(text[0]);
        std::size_t used = 1;
        if (c == '"') {
            put(std::string_view("\\\""));
        } else if (c == '\\') {
            put(std::string_view("\\\\"));
        } else if (c < 0x20 || c == 0x7F) {
            json_text_detail::put_u_escape(c, put);
        } else if ((used = utf8_sequence_length(text)) != 0) {
            put(text.substr(0, used));
        } else {
            put(std::string_view("\\ufffd"));
            used = 1;
        }
        text.remove_prefix(used);
    }
}

template <class Put>
void escape_json_like_json_c(std::string_view text, Put&& put)
{
    while (!text.empty()) {
        std::size_t plain = 0;
        while (plain < text.size() && static_cast<unsigned char>(text[plain]) >= 0x20 &&
               text[plain] != '"' && text[plain] != '\\')
            ++plain;
        if (plain)
            put(text.substr(0, plain));
        text.remove_prefix(plain);
        if (text.empty())
            break;
        const auto c = static_cast<unsigned char>(text[0]);
        text.remove_prefix(1);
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
    }
}

// Rule "checked UTF-8", appended to `out`.
void append_json_escaped(std::string& out, std::string_view text);
// Rule "checked UTF-8", as a new string.
std::string json_escape(std::string_view text);
