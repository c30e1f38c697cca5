// The log at run time: the verbosity set from the configuration or the command line
// decides what is written (and formatted), and each kind of message has its syslog priority.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/log/log.h"
#include "tests/support/log_capture.h"

namespace {

// Verbosity and its source flag are globals shared by the whole test program, so each test starts
// with an empty capture and puts both back afterwards. A new test that changes other log state has
// to restore it here too.
struct Log : ::testing::Test {
    void SetUp() override { clear_captured_log(); }
    void TearDown() override
    {
        // Without this reset, a verbosity set as if from the command line would outlive its test,
        // and later set_configured_verbosity calls would have no effect.
        flog_detail::from_command_line = false;
        flog_detail::verbosity = DEFAULT_VERBOSITY;
    }
};

// Counts how often a log argument is evaluated. counted() returns its value unchanged, so it can
// sit inside a FLOG call without altering the text.
int formatted = 0;
int counted(int v)
{
    ++formatted;
    return v;
}

TEST_F(Log, TheVerbosityDecidesWhichThresholdsAreWrittenAndFormatted)
{
    struct row {
        int verbosity;
        std::vector<int> written;  // thresholds 0 to 6 that pass
    };
    // A threshold passes when it is below the verbosity: 3 lets through 0, 1 and 2 but not 3, and
    // 0 lets through nothing. A value past the highest threshold used, such as 100, simply passes
    // all seven.
    const row rows[] = {
        {0, {}}, {1, {0}}, {3, {0, 1, 2}}, {7, {0, 1, 2, 3, 4, 5, 6}}, {100, {0, 1, 2, 3, 4, 5, 6}},
    };
    for (const row& r : rows) {
        set_configured_verbosity(r.verbosity);
        // SetUp runs once per test, not per row, so the capture and the counter are both cleared
        // here.
        clear_captured_log();
        formatted = 0;
        FLOG(0, "t%d\n", counted(0));
        FLOG(1, "t%d\n", counted(1));
        FLOG(2, "t%d\n", counted(2));
        FLOG(3, "t%d\n", counted(3));
        FLOG(4, "t%d\n", counted(4));
        FLOG(5, "t%d\n", counted(5));
        FLOG(6, "t%d\n", counted(6));
        std::vector<std::string> expected;
        for (int t : r.written)
            expected.push_back("t" + std::to_string(t) + "\n");
        EXPECT_EQ(captured_log(), expected) << "verbosity " << r.verbosity;
        EXPECT_EQ(formatted, static_cast<int>(r.written.size()))
            << "a silenced message must not evaluate its arguments, verbosity " << r.verbosity;
    }
}

TEST_F(Log, PriorityByKindAndThreshold)
{
    struct row {
        log_kind kind;
        int threshold;
        int priority;
    };
    // Thresholds 0 and 1 keep the priority of their kind. From 2 upwards the kind no longer
    // matters, so even a fatal message at 2 becomes LOG_DEBUG.
    const row rows[] = {
        {log_kind::fatal, 0, LOG_ERR},       {log_kind::warning, 0, LOG_WARNING},
        {log_kind::warning, 1, LOG_WARNING}, {log_kind::info, 0, LOG_INFO},
        {log_kind::info, 1, LOG_INFO},       {log_kind::info, 2, LOG_DEBUG},
        {log_kind::warning, 2, LOG_DEBUG},   {log_kind::fatal, 2, LOG_DEBUG},
        {log_kind::info, 6, LOG_DEBUG},
    };
    for (const row& r : rows)
        EXPECT_EQ(log_priority(r.kind, r.threshold), r.priority)
            << static_cast<int>(r.kind) << " at threshold " << r.threshold;
}

TEST_F(Log, EachMacroWritesAtItsPriority)
{
    // Verbosity 7 passes thresholds up to 6, so none of the calls below is silenced.
    set_configured_verbosity(7);
    FLOG_FATAL("fatal\n");
    FLOG_WARN(0, "warning 0\n");
    FLOG_WARN(1, "warning 1\n");
    FLOG_WARN(3, "warning 3\n");
    FLOG(0, "info 0\n");
    FLOG(1, "info 1\n");
    FLOG(2, "info 2\n");
    const uint8_t bytes[] = {7};
    // One call gives two records, \" 7\" and then the closing newlines, both at LOG_DEBUG because
    // the threshold is 4.
    flog_bytes(4, bytes);
    const std::vector<std::pair<int, std::string>> expected = {
        {LOG_ERR, "fatal\n"},         {LOG_WARNING, "warning 0\n"},
        {LOG_WARNING, "warning 1\n"}, {LOG_DEBUG, "warning 3\n"},
        {LOG_INFO, "info 0\n"},       {LOG_INFO, "info 1\n"},
        {LOG_DEBUG, "info 2\n"},      {LOG_DEBUG, " 7"},
        {LOG_DEBUG, "\n\n"},
    };
    // Pairs compare as a whole, so the order of the records is checked along with priority and
    // text.
    std::vector<std::pair<int, std::string>> got;
    for (const logged& l : captured_records())
        got.emplace_back(l.priority, l.text);
    EXPECT_EQ(got, expected);
}

TEST_F(Log, AFatalMessageIsSilencedOnlyByVerbosityZero)
{
    set_configured_verbosity(0);
    FLOG_FATAL("fatal\n");
    EXPECT_TRUE(captured_log().empty());
    // FLOG_FATAL takes no threshold and acts as threshold 0, so 1 is the lowest verbosity that
    // writes it.
    set_configured_verbosity(1);
    FLOG_FATAL("fatal\n");
    EXPECT_EQ(captured_log(), std::vector<std::string>{"fatal\n"});
}

TEST_F(Log, TheCommandLineHoldsOverTheConfiguration)
{
    set_configured_verbosity(4);
    EXPECT_EQ(log_verbosity(), 4);
    set_command_line_verbosity(3);
    // This call must leave the 3 in place, although it comes later.
    set_configured_verbosity(1);
    EXPECT_EQ(log_verbosity(), 3);
    // A later command line value does replace an earlier one, and 0 counts as a real setting, not
    // as unset.
    set_command_line_verbosity(0);
    EXPECT_EQ(log_verbosity(), 0);
}

TEST_F(Log, VerbosityParsing)
{
    struct row {
        const char* text;
        std::optional<int> value;
    };
    // The whole string must be decimal digits that fit an int. Signs, spaces and trailing
    // characters are refused, and a value one past the maximum yields nullopt instead of being
    // clamped.
    const row rows[] = {
        {"0", 0},
        {"1", 1},
        {"3", 3},
        {"007", 7},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},  // beyond int
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+3", std::nullopt},
        {" 3", std::nullopt},
        {"3 ", std::nullopt},
        {"3x", std::nullopt},
        {"0x10", std::nullopt},
        {"high", std::nullopt},
        {"2.5", std::nullopt},
    };
    // The quotes in the failure message make the empty string and stray spaces visible.
    for (const row& r : rows)
        EXPECT_EQ(parse_verbosity(r.text), r.value) << "'" << r.text << "'";
}

}  // namespace
