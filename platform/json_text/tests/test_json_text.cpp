// The two escape rules side by side: where they agree, and where each keeps its own readers'
// form (named control escapes, DEL, bytes that are not UTF-8).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json_text/json_text.h"

namespace {

std::string like_json_c(std::string_view s)
{
    std::string out;
    escape_json_like_json_c(s, [&](std::string_view piece) { out.append(piece); });
    return out;
}

TEST(JsonText, EachRuleOnTheSameTexts)
{
    struct row {
        const char* name;
        std::string in;
        const char* checked_utf8;
        const char* json_c;
    };
    const row rows[] = {
        {"plain", "tag-1 ok", "tag-1 ok", "tag-1 ok"},
        {"empty", "", "", ""},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
        {"named controls", "\b\f\n\r\t", "\\u0008\\u000c\\u000a\\u000d\\u0009", "\\b\\f\\n\\r\\t"},
        {"other controls", std::string("\x01\x1f\0z", 4), "\\u0001\\u001f\\u0000z",
         "\\u0001\\u001f\\u0000z"},
        {"DEL", "a\x7f", "a\\u007f", "a\x7f"},
        {"slash stays", "a/b", "a/b", "a/b"},
        {"valid UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"stray byte",
         "a\xff"
         "b",
         "a\\ufffdb",
         "a\xff"
         "b"},
        {"cut sequence at the end", "a\xe2\x82", "a\\ufffd\\ufffd", "a\xe2\x82"},
        {"overlong", "\xc0\xaf", "\\ufffd\\ufffd", "\xc0\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd", "\xed\xa0\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd", "\xf4\x90\x80\x80"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(json_escape(r.in), r.checked_utf8);
        std::string appended = "x";
        append_json_escaped(appended, r.in);
        EXPECT_EQ(appended, std::string("x") + r.checked_utf8);
        EXPECT_EQ(like_json_c(r.in), r.json_c);
    }
}

}  // namespace
