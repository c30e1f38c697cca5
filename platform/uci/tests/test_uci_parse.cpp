// The UCI file syntax: every form read, written back and read again; malformed files refused.
#include <gtest/gtest.h>

#include <regex>

#include "platform/uci/uci_internal.h"
#include "tests/support/uci_confdir.h"

namespace {

// Feeds text to the UCI store and checks the sections, options, result codes and messages that
// come out. There are two ways in: some tests write files into a temp_confdir and load them with
// uci_load, while others hand text straight to uci_parse_text and need no context. uci_export_text
// closes the loop by turning packages, some built by hand, back into text to be parsed again. Each
// test sets up its own folder, context or packages, so they can run in any order; this constant is
// the one sample that two of them share.
const char* const every_form =
    "# a comment line, then a blank one\n"
    "\n"
    "package sample\n"
    "\n"
    "config plc_device 'plc1'\n"
    "\toption name 'Line 1'   # a comment after a value\n"
    "\toption ip_address \"192.168.1.10\"\n"
    "\toption port 502\n"
    "\toption note \"say \\\"hi\\\" \\\\ done\"\n"
    "\toption joined 'a'\"b\"c\n"
    "\toption escaped a\\ b\n"
    "\toption hash_inside 'x#y'\n"
    "\toption multi 'first\n"
    "second'\n"
    "\toption wrapped \\\n"
    "\t\t'across lines'\n"
    "\toption crlf 'dos'\r\n"
    "\tlist tags 'one'\n"
    "\tlist tags \"two\"\n"
    "\tlist tags three\n"
    "\n"
    "config asset\n"
    "\toption plc_name 'Line 1'\n"
    "\n"
    "   config    asset\n"
    "\toption plc_name 'Line 2'\n"
    "\toption cont 'con'\\\n"
    "'tinued'\n"
    "config 'odd_type' 'named'\n"
    "\toption empty ''\n"
    "\toption no_value\n";

// Everything a package holds, names of anonymous sections included, as one text.
std::string describe(const uci_package& p)
{
    // The package's own name is left out, so the same content loaded under two names gives equal
    // texts.
    std::string out;
    for (const uci_section& s : p.sections) {
        out += s.name + "|" + s.type + "|" + (s.anonymous ? "anon" : "named") + "\n";
        for (const uci_option& o : s.options) {
            // The value of a list option is not printed, but the loop below runs for both types,
            // so stray list items on a plain option would show up. From the sample, port gives
            // "port = [502]" and tags gives "tags list [one] [two] [three]".
            out += "  " + o.name + (o.type == UCI_TYPE_STRING ? " = [" + o.value + "]" : " list");
            for (const std::string& v : o.values)
                out += " [" + v + "]";
            out += "\n";
        }
    }
    return out;
}

TEST(UciParse, ReadsEveryForm)
{
    temp_confdir dir;
    dir.write("sample", every_form);
    test_context t(dir);
    uci_package* p = nullptr;
    ASSERT_EQ(uci_load(t.ctx, "sample", &p), UCI_OK) << t.ctx->error_text;
    // Fatal, because the indexes 0 to 3 used below are valid only with four sections.
    ASSERT_EQ(p->sections.size(), 4u);

    const uci_section& plc = p->sections[0];
    EXPECT_EQ(plc.name, "plc1");
    EXPECT_EQ(plc.type, "plc_device");
    EXPECT_FALSE(plc.anonymous);
    EXPECT_EQ(option_text(t.ctx, "sample", "plc1", "name"), "Line 1");
    EXPECT_EQ(option_text(t.ctx, "sample", "plc1", "ip_address"), "192.168.1.10");
    EXPECT_EQ(option_text(t.ctx, "sample", "plc1", "port"), "502");
    EXPECT_EQ(option_text(t.ctx, "sample", "plc1", "note"), "say \"hi\" \\ done");
    // Quoted and bare pieces with no blank between them form one word: 'a', "b" and c give abc.
    EXPECT_EQ(option_text(t.ctx, "sample", "plc1", "joined"), "abc");
    EXPECT_EQ(option_text(t.ctx, "sample", "plc1", "escaped"), "a b");
    EXPECT_EQ(option_text(t.ctx, "sample", "plc1", "hash_inside"), "x#y");
    EXPECT_EQ(option_text(t.ctx, "sample", "plc1", "multi"), "first\nsecond");
    // A backslash before the line end continues the line, and the tabs that open the next line
    // only separate words, so they do not reach the value.
    EXPECT_EQ(option_text(t.ctx, "sample", "plc1", "wrapped"), "across lines");
    // The carriage return after the closing quote belongs to the line end and must not become part
    // of the value.
    EXPECT_EQ(option_text(t.ctx, "sample", "plc1", "crlf"), "dos");
    const uci_option* tags = uci_lookup_option(t.ctx, uci_lookup_section(t.ctx, p, "plc1"), "tags");
    ASSERT_NE(tags, nullptr);
    EXPECT_EQ(tags->type, UCI_TYPE_LIST);
    EXPECT_EQ(tags->values, (std::vector<std::string>{"one", "two", "three"}));

    // Options stay in file order.
    std::vector<std::string> order;
    for (const uci_option& o : plc.options)
        order.push_back(o.name);
    EXPECT_EQ(order,
              (std::vector<std::string>{"name", "ip_address", "port", "note", "joined", "escaped",
                                        "hash_inside", "multi", "wrapped", "crlf", "tags"}));

    // Generated names are "cfg" and six lowercase hex digits. The first two digits are the
    // section's place in the file counted from one, with named sections counted too: plc1 takes
    // 01, so the anonymous ones get 02 and 03.
    const std::regex generated("cfg[0-9a-f]{6}");
    EXPECT_TRUE(p->sections[1].anonymous);
    EXPECT_TRUE(std::regex_match(p->sections[1].name, generated)) << p->sections[1].name;
    EXPECT_EQ(p->sections[1].name.substr(0, 5), "cfg02");
    EXPECT_EQ(p->sections[2].name.substr(0, 5), "cfg03");
    // Here the next line starts with a quote and no blank, so the two pieces join into one word,
    // unlike "wrapped" above.
    EXPECT_EQ(option_text(t.ctx, "sample", p->sections[2].name.c_str(), "cont"), "continued");
    EXPECT_EQ(p->sections[3].type, "odd_type");
    EXPECT_EQ(option_text(t.ctx, "sample", "named", "empty"), "");
    EXPECT_EQ(option_text(t.ctx, "sample", "named", "no_value"), "");
}

TEST(UciParse, RoundTripKeepsEverything)
{
    temp_confdir dir;
    dir.write("sample", every_form);
    test_context first(dir);
    uci_package* p = nullptr;
    ASSERT_EQ(uci_load(first.ctx, "sample", &p), UCI_OK) << first.ctx->error_text;

    // The exported text carries no package line, so it can be stored and loaded under another file
    // name.
    dir.write("again", uci_export_text(p));
    test_context second(dir);
    uci_package* q = nullptr;
    ASSERT_EQ(uci_load(second.ctx, "again", &q), UCI_OK) << second.ctx->error_text;
    // The export drops generated names, so they are equal here only if the parser derives them
    // again from what the file holds, whatever the package is called.
    EXPECT_EQ(describe(*q), describe(*p));  // anonymous names too: they are stable
    EXPECT_EQ(uci_export_text(q), uci_export_text(p));
}

TEST(UciParse, WritesLibuciLayout)
{
    uci_package p;
    p.name = "x";
    uci_section& s = p.sections.emplace_back();
    s.name = "main";
    s.type = "general_settings";
    s.options.push_back({"mqtt_host", UCI_TYPE_STRING, "broker.example", {}});
    s.options.push_back({"servers", UCI_TYPE_LIST, "", {"a", "b"}});
    uci_section& anon = p.sections.emplace_back();
    anon.name = "cfg02abcd";
    anon.type = "asset";
    anon.anonymous = true;
    // A blank line goes before each section and one more ends the text. The anonymous section is
    // written without cfg02abcd; writing that name would turn it into a named section on the next
    // read.
    EXPECT_EQ(uci_export_text(&p),
              "\nconfig general_settings 'main'\n"
              "\toption mqtt_host 'broker.example'\n"
              "\tlist servers 'a'\n"
              "\tlist servers 'b'\n"
              "\nconfig asset\n"
              "\n");
}

// Each parameter is one option value and runs as a test of its own.
class UciValueRoundTrip : public testing::TestWithParam<std::string> {};

TEST_P(UciValueRoundTrip, ValueReadsBackTheSame)
{
    uci_package p;
    p.name = "v";
    uci_section& s = p.sections.emplace_back();
    s.name = "s";
    s.type = "t";
    s.options.push_back({"plain", UCI_TYPE_STRING, GetParam(), {}});
    // The second item shows that the first one ends where it should: a badly quoted value would
    // swallow or split the line after it.
    s.options.push_back({"items", UCI_TYPE_LIST, "", {GetParam(), "x"}});
    std::vector<uci_package> parsed;
    std::string error;
    // The second argument stands where uci_commit passes the file path, and the third is the
    // package name.
    ASSERT_TRUE(uci_parse_text(uci_export_text(&p), "v", "v", true, parsed, error)) << error;
    ASSERT_EQ(parsed[0].sections.size(), 1u);
    const uci_section& back = parsed[0].sections[0];
    // The two list lines must fold into one option, so plain and items make two.
    ASSERT_EQ(back.options.size(), 2u);
    EXPECT_EQ(back.options[0].value, GetParam());
    EXPECT_EQ(back.options[1].values, (std::vector<std::string>{GetParam(), "x"}));
}

// The values strain the quoting: single quotes alone and in runs, a backslash just before the
// closing quote, line breaks, outer blanks, and a '#' that would start a comment if left bare. The
// "\r\n" inside a value has to survive, although a carriage return at the end of a line is
// dropped.
INSTANTIATE_TEST_SUITE_P(Values, UciValueRoundTrip,
                         testing::Values("", "plain", "it's", "''", "'\\''", "say \"hi\"",
                                         "back\\slash", "trailing\\", "two\nlines", "\n",
                                         "  padded  ", "#not a comment", "tab\there", "cr\r\nlf",
                                         "$(reboot); `x` | y", "\"", "\\\"", "caf\xc3\xa9",
                                         "a=b.c.d"));

TEST(UciParse, QuotedTypeReadsBack)
{
    uci_package p;
    p.name = "v";
    uci_section& s = p.sections.emplace_back();
    s.name = "s";
    // A type may hold any printable character except blanks, so the export has to quote it too:
    // bare, the '#' or either quote would be read as syntax.
    s.type = "we#ird'\"type";
    std::vector<uci_package> parsed;
    std::string error;
    ASSERT_TRUE(uci_parse_text(uci_export_text(&p), "v", "v", true, parsed, error)) << error;
    EXPECT_EQ(parsed[0].sections[0].type, s.type);
}

TEST(UciParse, ListAndPlainOptionsCombineLikeLibuci)
{
    std::vector<uci_package> parsed;
    std::string error;
    ASSERT_TRUE(
        uci_parse_text("config t 's'\n"
                       "\toption a 'old'\n\tlist a 'new'\n"  // plain then list: a list
                       "\tlist b '1'\n\toption b 'plain'\n"  // list then plain: plain
                       "\toption c 'x'\n\toption c 'y'\n"    // the later one wins
                       "config t 's'\n\toption d 'more'\n",  // same name: continued
                       "v", "v", true, parsed, error))
        << error;
    // Both blocks name 's', so the second adds to the first; d lands behind a, b and c, which
    // makes four options.
    ASSERT_EQ(parsed[0].sections.size(), 1u);
    const uci_section& s = parsed[0].sections[0];
    ASSERT_EQ(s.options.size(), 4u);
    EXPECT_EQ(s.options[0].type, UCI_TYPE_LIST);
    EXPECT_EQ(s.options[0].values, (std::vector<std::string>{"old", "new"}));
    EXPECT_EQ(s.options[1].type, UCI_TYPE_STRING);
    EXPECT_EQ(s.options[1].value, "plain");
    // Turning a list into a plain option must also empty its items, or the '1' would linger behind
    // the new value.
    EXPECT_TRUE(s.options[1].values.empty());
    EXPECT_EQ(s.options[2].value, "y");
    EXPECT_EQ(s.options[3].value, "more");
}

TEST(UciParse, AnonymousNamesAreDistinctAndStable)
{
    // The first two rules are identical, so only their position can tell their names apart.
    const std::string text =
        "config rule\n\toption x '1'\nconfig rule\n\toption x '1'\nconfig rule\n";
    std::vector<uci_package> a, b;
    std::string error;
    ASSERT_TRUE(uci_parse_text(text, "v", "v", true, a, error));
    ASSERT_TRUE(uci_parse_text(text, "v", "v", true, b, error));
    ASSERT_EQ(a[0].sections.size(), 3u);
    EXPECT_NE(a[0].sections[0].name, a[0].sections[1].name);
    EXPECT_NE(a[0].sections[1].name, a[0].sections[2].name);
    // Commits rely on this: uci_commit reads the file again and replays staged changes by section
    // name, so a name that differed between two reads of the same text would make a change miss
    // its anonymous section.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(a[0].sections[i].name, b[0].sections[i].name);
}

TEST(UciParse, MultiPackageText)
{
    std::vector<uci_package> parsed;
    std::string error;
    // With no package name given and single off, the package lines decide where sections go. The
    // second "package one" returns to the first package, which ends up with 'a' and 'c'.
    ASSERT_TRUE(uci_parse_text(
        "package one\nconfig t 'a'\npackage two\nconfig t 'b'\npackage one\nconfig t 'c'\n",
        "import", nullptr, false, parsed, error))
        << error;
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].name, "one");
    EXPECT_EQ(parsed[0].sections.size(), 2u);
    EXPECT_EQ(parsed[1].name, "two");
}

// The expected reason is the bare text; the test puts the file path and line in front. The text is
// a std::string so that it can hold a NUL byte.
struct malformed_case {
    std::string text;
    int line;
    const char* reason;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// malformed_case. Without it, a failing case would be printed as raw bytes.
void PrintTo(const malformed_case& c, std::ostream* os)
{
    *os << c.reason;
}

class UciMalformed : public testing::TestWithParam<malformed_case> {};

TEST_P(UciMalformed, LoadFailsWithFileLineAndReasonAndChangesNothing)
{
    temp_confdir dir;
    dir.write("good", "config t 'keep'\n\toption a 'b'\n");
    dir.write("bad", GetParam().text);
    test_context t(dir);
    uci_package* good = nullptr;
    ASSERT_EQ(uci_load(t.ctx, "good", &good), UCI_OK);
    // A snapshot of the healthy package, compared after the failed load to show that its neighbour
    // was not touched.
    const std::string before = uci_export_text(good);

    uci_package* bad = nullptr;
    EXPECT_EQ(uci_load(t.ctx, "bad", &bad), UCI_ERR_PARSE);
    EXPECT_EQ(t.ctx->err, UCI_ERR_PARSE);
    EXPECT_EQ(bad, nullptr);
    // For the text "\n# c\noption a 'b'\n" the message ends in "bad:3: 'option' outside of a
    // section": blank and comment lines count. It is checked before further calls, since the
    // context keeps only the last result.
    EXPECT_EQ(t.ctx->error_text,
              dir.file("bad") + ":" + std::to_string(GetParam().line) + ": " + GetParam().reason);
    ASSERT_EQ(t.ctx->packages.size(), 1u);
    EXPECT_EQ(uci_lookup_package(t.ctx, "bad"), nullptr);
    EXPECT_EQ(uci_export_text(good), before);
    EXPECT_TRUE(good->changes.empty());

    // Nothing half-registered: once mended, the package loads.
    dir.write("bad", "config t 'fine'\n");
    // A leftover registration would make this load fail with UCI_ERR_DUPLICATE.
    EXPECT_EQ(uci_load(t.ctx, "bad", &bad), UCI_OK) << t.ctx->error_text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UciMalformed,
    testing::Values(
        malformed_case{"config\n", 1, "'config' needs a section type"},
        malformed_case{"config t 'a' extra\n", 1, "too many arguments to 'config'"},
        malformed_case{"config 'two words'\n", 1, "invalid section type 'two words'"},
        malformed_case{"config ''\n", 1, "invalid section type ''"},
        malformed_case{"config t 'bad-name'\n", 1, "invalid section name 'bad-name'"},
        malformed_case{"config t ''\n", 1, "invalid section name ''"},
        malformed_case{"\n# c\noption a 'b'\n", 3, "'option' outside of a section"},
        malformed_case{"list a 'b'\n", 1, "'list' outside of a section"},
        malformed_case{"config t\n\toption 'bad name' x\n", 2, "invalid option name 'bad name'"},
        malformed_case{"config t\n\toption\n", 2, "'option' needs an option name"},
        malformed_case{"config t\n\tlist\n", 2, "'list' needs an option name"},
        malformed_case{"config t\n\toption a b c\n", 2, "too many arguments to 'option'"},
        malformed_case{"config t\n\toptoin a b\n", 2, "unknown keyword 'optoin'"},
        malformed_case{"Config t\n", 1, "unknown keyword 'Config'"},
        malformed_case{"config t\n\toption a 'open\n\n\n", 2, "unterminated single quote"},
        malformed_case{"config t\n\toption a \"open\n", 2, "unterminated double quote"},
        malformed_case{"config t\n\toption a \"x\\", 2, "unterminated double quote"},
        malformed_case{"config t\n\toption a b\\", 2, "backslash at the end of the text"},
        malformed_case{"package\n", 1, "'package' needs a package name"},
        malformed_case{"package 'bad/name'\n", 1, "invalid package name 'bad/name'"},
        malformed_case{"package a b\n", 1, "too many arguments to 'package'"},
        malformed_case{std::string("config t\n\toption a 'b'\n\0\n", 24), 3,
                       "NUL byte in the text"}));

TEST(UciLoad, MissingDuplicateAndBadNames)
{
    temp_confdir dir;
    dir.write("one", "config t 's'\n");
    test_context t(dir);
    uci_package* p = nullptr;
    EXPECT_EQ(uci_load(t.ctx, "absent", &p), UCI_ERR_NOTFOUND);
    EXPECT_NE(t.ctx->error_text.find(dir.file("absent")), std::string::npos);
    // A package name cannot contain '.' or '/', so it cannot lead out of the config folder. This
    // is UCI_ERR_INVAL rather than UCI_ERR_NOTFOUND, although the file "one" exists.
    EXPECT_EQ(uci_load(t.ctx, "../one", &p), UCI_ERR_INVAL);
    EXPECT_EQ(uci_load(t.ctx, "", &p), UCI_ERR_INVAL);
    EXPECT_EQ(uci_load(t.ctx, "one", &p), UCI_OK);
    uci_package* again = nullptr;
    EXPECT_EQ(uci_load(t.ctx, "one", &again), UCI_ERR_DUPLICATE);
    EXPECT_EQ(again, nullptr);
    // From here p points to a package that is gone, until the next load sets it again.
    EXPECT_EQ(uci_unload(t.ctx, p), UCI_OK);
    EXPECT_EQ(uci_load(t.ctx, "one", &p), UCI_OK);
    EXPECT_EQ(p->path, dir.file("one"));
}

// uci_commit needs empty text to parse as well: when the file is missing, it creates an empty one
// to lock, reads that and takes the first parsed package.
TEST(UciLoad, EmptyFileIsAnEmptyPackage)
{
    temp_confdir dir;
    dir.write("empty", "");
    test_context t(dir);
    uci_package* p = nullptr;
    ASSERT_EQ(uci_load(t.ctx, "empty", &p), UCI_OK);
    EXPECT_TRUE(p->sections.empty());
}

}  // namespace
