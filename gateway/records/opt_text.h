// The records' optional texts: absent when the UCI option was missing; a present empty
// text still counts as present.
#pragma once

#include <optional>
#include <string>

using opt_text = std::optional<std::string>;

// The text, or "" while it is absent (for logs and C interfaces that take a text).
inline const char* text_or_empty(const opt_text& t)
{
    return t ? t->c_str() : "";
}
