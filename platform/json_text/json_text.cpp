#include "platform/json_text/json_text.h"

std::size_t utf8_sequence_length(std::string_view s)
{
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t n = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 0;
    if (n == 0 || n > s.size())
        return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80)
            return 0;
    const auto b1 = static_cast<unsigned char>(n > 1 ? s[1] : 0);
    const bool overlong = (n == 2 && b0 < 0xC2) || (n == 3 && b0 == 0xE0 && b1 < 0xA0) ||
                          (n == 4 && b0 == 0xF0 && b1 < 0x90);
    const bool out_of_range = (n == 3 && b0 == 0xED && b1 >= 0xA0) ||  // surrogates
                              (n == 4 && (b0 > 0xF4 || (b0 == 0xF4 && b1 >= 0x90)));
    return overlong || out_of_range ? 0 : n;
}

void append_json_escaped(std::string& out, std::string_view text)
{
    escape_json_checked_utf8(text, [&out](std::string_view piece) { out.append(piece); });
}

std::string json_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    append_json_escaped(out, text);
    return out;
}
