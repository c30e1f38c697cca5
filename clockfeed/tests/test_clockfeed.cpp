/*
 * Checks the rules by which clockfeed reads its configuration, schedules its syncs and decides
 * what to do with a modem time. The tests run tables of cases, and the case's name, text or input
 * value is printed with a failure. The configuration test goes through a real file in a temporary
 * directory and compares the captured log text, so the log has to be open on standard output
 * first. The local time test changes TZ for the whole process and puts it back. The tests of large
 * steps pass both clocks in as numbers, so no case waits for time to pass.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "clockfeed/config.h"
#include "clockfeed/defaults.h"
#include "clockfeed/sync.h"
#include "platform/log/log.h"

namespace {

// The log as clockfeed's main opens it, before any test writes to it.
[[maybe_unused]] const bool log_opened = [] {
    // Standard output is the channel because the configuration test compares the messages through
    // CaptureStdout. The lambda returns a value only so that a namespace-scope initialiser can run
    // it.
    log_open(LOG_CHANNEL_STDOUT, clockfeed_defaults::log_ident, 0, LOG_DAEMON);
    return true;
}();

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A configuration directory of its own for one case, removed at the end of the scope, so that no
// case sees the package file of the one before.
struct ConfigDir {
    std::string dir;
    ConfigDir()
    {
        // mkdtemp replaces the Xs in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/clockfeed-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~ConfigDir()
    {
        // rmdir takes only an empty directory, so the file goes first. In a case that wrote no
        // file the unlink just fails, and its result is ignored.
        unlink((dir + "/ntpclient").c_str());
        rmdir(dir.c_str());
    }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // read_config opens the file.
    void write(const std::string& text) { std::ofstream(dir + "/ntpclient") << text; }
};

// The results can be joined with + to make a package of several sections, as the cases about later
// sections do.
std::string section(const std::string& body)
{
    return "config ntpclient\n" + body;
}

struct config_case {
    const char* name;
    std::string text;  // null-like "-" means no package file
    bool ok;
    // Compared when the reading fails too: with a later disabled section 60000 is expected, the
    // value the first section had already set.
    long long interval_ms;
    std::string messages;  // the texts written, in order, without their prefixes
};

// The first line gives the reason, the second the failure of the section as a whole. A missing
// interval ends in the same second line.
const std::string disabled = "Time sync is disabled\nFailed to handle section reading\n";

TEST(ClockfeedConfig, ReadsNtpclientSections)
{
    // The interval is the leading number in seconds: "15min" gives 15 * 1000 = 15000, and "often"
    // has no digits and gives 0 without failing the reading. The malformed package leaves a quote
    // open and is reported just like a package that does not exist.
    const config_case cases[] = {
        {"enabled 1", section("\toption enabled '1'\n\toption interval '3600'\n"), true, 3600000,
         ""},
        {"enabled true", section("\toption enabled 'true'\n\toption interval '60'\n"), true, 60000,
         ""},
        {"15min is 15 s", section("\toption enabled '1'\n\toption interval '15min'\n"), true, 15000,
         ""},
        {"no digits is 0", section("\toption enabled '1'\n\toption interval 'often'\n"), true, 0,
         ""},
        {"negative", section("\toption enabled '1'\n\toption interval '-5'\n"), true, -5000, ""},
        {"yes is off", section("\toption enabled 'yes'\n\toption interval '60'\n"), false, 0,
         disabled},
        {"True is off", section("\toption enabled 'True'\n\toption interval '60'\n"), false, 0,
         disabled},
        {"enabled missing", section("\toption interval '60'\n"), false, 0, disabled},
        {"enabled as list", section("\tlist enabled '1'\n\toption interval '60'\n"), false, 0,
         disabled},
        {"interval missing", section("\toption enabled '1'\n"), false, 0,
         "Failed to find interval option\nFailed to handle section reading\n"},
        {"interval as list", section("\toption enabled '1'\n\tlist interval '60'\n"), false, 0,
         "Failed to find interval option\nFailed to handle section reading\n"},
        {"last section sets the interval",
         section("\toption enabled '1'\n\toption interval '60'\n") +
             section("\toption enabled '1'\n\toption interval '120'\n"),
         true, 120000, ""},
        {"a later disabled section fails the reading",
         section("\toption enabled '1'\n\toption interval '60'\n") +
             section("\toption enabled '0'\n\toption interval '120'\n"),
         false, 60000, disabled},
        {"other section types are skipped",
         "config other\n\toption enabled '0'\n" +
             section("\toption enabled '1'\n\toption interval '30'\n"),
         true, 30000, ""},
        {"no ntpclient section", "config other\n\toption x 'y'\n", true, 0, ""},
        {"no package", "-", false, 0, "Failed to lookup \"ntpclient\" uci package\n"},
        {"malformed package", "config ntpclient\n\toption enabled '1\n", false, 0,
         "Failed to lookup \"ntpclient\" uci package\n"},
    };
    // The prefix holds a line number of config.cpp, which moves with edits there, so it is matched
    // as a pattern and cut out before the texts are compared.
    const std::regex prefix(R"(clockfeed\[config\.cpp:\d+\]: )");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigDir conf;
        // For "-" the directory stays empty, so the lookup finds no package.
        if (c.text != "-")
            conf.write(c.text);
        clockfeed_config cfg;
        CaptureStdout();
        bool ok = read_config(cfg, conf.dir.c_str());
        // Ends the capture before the first EXPECT, so that gtest's own failure text is not
        // swallowed or compared.
        std::string out = GetCapturedStdout();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(cfg.interval_ms, c.interval_ms);
        EXPECT_EQ(std::regex_replace(out, prefix, ""), c.messages);
        // The replacement above would also pass for a message without a prefix, so the output must
        // be seen to begin with one.
        if (!c.messages.empty()) {
            EXPECT_TRUE(std::regex_search(out, std::regex("^"
                                                          R"(clockfeed\[config\.cpp:\d+\]: )")))
                << out;
        }
    }
}

TEST(ClockfeedConfig, IntervalConversionSaturates)
{
    EXPECT_EQ(interval_ms_from_text("3600"), 3600000);
    // A leading space is skipped and the text after the digits is dropped: 42 * 1000.
    EXPECT_EQ(interval_ms_from_text(" 42s"), 42000);
    EXPECT_EQ(interval_ms_from_text(""), 0);
    // LLONG_MAX is not a multiple of 1000, so the expected result is a clamp and not a product
    // that happened to fit.
    EXPECT_EQ(interval_ms_from_text("99999999999999999999"), LLONG_MAX);
    EXPECT_EQ(interval_ms_from_text("-99999999999999999999"), LLONG_MIN);
}

TEST(ClockfeedSchedule, NonPositiveIntervalsNeverRearm)
{
    // 4000000000 ms, about 46 days, does not fit the int result, so the delay stops at INT_MAX,
    // about 24 days, instead of wrapping to a wrong or negative one.
    const struct {
        long long interval_ms;
        int delay;
    } cases[] = {
        {3600000, 3600000}, {1, 1}, {0, -1}, {-5000, -1}, {LLONG_MIN, -1}, {4000000000LL, INT_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_sync_delay_ms(c.interval_ms), c.delay) << c.interval_ms;
}

TEST(ClockfeedTime, ModemTimeIsLocalTime)
{
    const char* old_tz = getenv("TZ");
    // Copied because setenv may invalidate the text getenv returned. Afterwards old_tz only tells
    // whether TZ was set at all.
    std::string saved = old_tz ? old_tz : "";
    // A POSIX rule needs no zone database on the test machine. Its sign counts west of Greenwich,
    // so EET-2 is UTC+2. Summer time runs from the last Sunday of March at 03:00 to the last
    // Sunday of October at 04:00.
    setenv("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4", 1);
    tzset();
    // The skipped 03:30 in March is read as UTC+2, so 01:30 UTC, 1800 s after the change at
    // 1711846800. The doubled 03:30 in October is read as UTC+3, so 00:30 UTC; its second showing
    // would be 3600 s later.
    const struct {
        const char* text;
        bool ok;
        time_t seconds;
    } cases[] = {
        {"2024-01-15 12:00:00", true, 1705312800},    // winter: UTC+2
        {"2024-07-15 12:00:00", true, 1721034000},    // summer: UTC+3
        {"2024-07-15 12:00:00\n", true, 1721034000},  // a line end after it is harmless
        {"2024-02-29 12:00:00", true, 1709200800},    // a leap day
        // The hours of the changes, which each C library resolves its own way when asked to
        // decide daylight saving itself (glibc and musl differ in both).
        {"2024-03-31 02:59:59", true, 1711846799},  // the last second of winter time
        {"2024-03-31 04:00:00", true, 1711846800},  // the first of summer time
        // A time the clocks skip: read with the offset before the change (the modem's clock
        // has not moved on yet).
        {"2024-03-31 03:30:00", true, 1711848600},
        {"2024-10-27 02:59:59", true, 1729987199},
        {"2024-10-27 04:00:00", true, 1729994400},
        // A time the clocks show twice: the first, so that the next sync can only move the
        // clock forward.
        {"2024-10-27 03:30:00", true, 1729989000},
        {"no network time", false, 0},
        {"", false, 0},
        {"2024-07-15", false, 0},
        {"2024-07-15 12:00:00 and more", false, 0},  // the whole answer must be the time
        {"2024-07-15 12:00:000", false, 0},
        {"2024-07-15 12:00:00\n\n", false, 0},
        {"2024-02-30 12:00:00", false, 0},  // not turned into 1 March
        {"2023-02-29 12:00:00", false, 0},
        {"2024-04-31 12:00:00", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Refused texts expect 0 here, so a conversion that fails must not leave a half-read time
        // in the output.
        time_t got = 0;
        EXPECT_EQ(modem_time_to_epoch(c.text, &got), c.ok);
        EXPECT_EQ(got, c.seconds);
    }
    // An empty TZ and an unset one mean different things to the C library, so an unset TZ is
    // restored by unsetting it.
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // Makes the C library take up the restored zone for the tests that run later in this process.
    tzset();
}

TEST(ClockfeedTime, BuildDateIsADayNotInTheFuture)
{
    time_t build = build_date_epoch();
    // Unix time counts no leap seconds, so midnight UTC is a whole multiple of 86400.
    EXPECT_EQ(build % 86400, 0);
    EXPECT_GT(build, 1704067200);  // 2024-01-01, before this code was written
    EXPECT_LE(build, time(nullptr));
}

}  // namespace

namespace {

// A fixed day instead of build_date_epoch(), so the expected values do not change with the day of
// the build.
constexpr time_t kBuild = 1798761600;  // 2027-01-01 00:00:00 UTC
constexpr time_t kDay = 86400;

// Held as long long so that table values beyond a 32-bit time_t can be compared with it before
// they are narrowed.
constexpr long long kTimeMax = std::numeric_limits<time_t>::max();  // 2038 for 32 bits

TEST(ClockfeedBounds, LatestModemTimeIsTwentyYearsAfterTheBuildDay)
{
    // 2100 is not a leap year, so 20 years after 2080-02-29 there is no 29 February and the day
    // becomes 1 March.
    const struct {
        long long build, latest;
    } cases[] = {
        {kBuild, 2429913600},      // 2027-01-01 -> 2047-01-01
        {1709164800, 2340316800},  // 2024-02-29 -> 2044-02-29
        {951782400, 1582934400},   // 2000-02-29 -> 2020-02-29
        {3476390400, 4107542400},  // 2080-02-29 -> 2100-03-01
        {1813064400, 2444216400},  // the time of day is kept
    };
    for (const auto& c : cases) {
        // With a 32-bit time_t the 2080 row cannot be passed in at all. The 2024 row can, and then
        // expects 2147483647 instead of 2340316800.
        if (c.build > kTimeMax)
            continue;  // no such build day in this time_t
        // A time_t that cannot hold the day takes its largest time.
        EXPECT_EQ(latest_modem_time(static_cast<time_t>(c.build)), std::min(c.latest, kTimeMax))
            << c.build;
    }
}

TEST(ClockfeedBounds, ConfirmDelayIsTheIntervalAtMostTenSeconds)
{
    // Without a positive interval there is nothing to take the minimum of, so the full 10 s
    // applies.
    const struct {
        long long interval_ms;
        int delay;
    } cases[] = {{3600000, 10000}, {10000, 10000}, {2000, 2000},      {1, 1},
                 {0, 10000},       {-5000, 10000}, {LLONG_MAX, 10000}};
    for (const auto& c : cases)
        EXPECT_EQ(confirm_delay_ms(c.interval_ms), c.delay) << c.interval_ms;
}

// A sequence of readings against one candidate: each with its verdict.
TEST(ClockfeedBounds, LargeStepsNeedTwoAgreeingReadings)
{
    // Ten days after the build day, so that the build day itself is a step of more than a day and
    // is held, while two days back is still within the bounds.
    const time_t now = kBuild + 10 * kDay;  // the system clock, still
    struct reading {
        long long modem;
        long long monotonic_ms;
        reading_verdict verdict;
    };
    // Agreement compares the two advances: 12 s of modem time over 10000 ms is 2000 ms off and
    // still agrees, 13 s is 3000 ms off and does not. A step of exactly one day needs no second
    // reading.
    const struct {
        const char* name;
        // Sets how long a candidate can be confirmed. With 1000, a reading 2000 ms later still
        // confirms it and one 3000 ms later replaces it; with 0 the limit is 2 * 10000 ms.
        long long interval_ms;
        std::vector<reading> readings;
    } cases[] = {
        {"small step set at once", 3600000, {{now + kDay, 0, reading_verdict::set}}},
        {"small step back set at once", 3600000, {{now - kDay, 0, reading_verdict::set}}},
        {"before the build day", 3600000, {{kBuild - 1, 0, reading_verdict::too_early}}},
        {"the build day itself",
         3600000,
         {{kBuild, 0, reading_verdict::held}, {kBuild + 10, 10000, reading_verdict::set}}},
        {"the last day taken",
         3600000,
         {{latest_modem_time(kBuild) - 10, 0, reading_verdict::held},
          {latest_modem_time(kBuild), 10000, reading_verdict::set}}},
        {"after twenty years, even agreeing",
         3600000,
         {{static_cast<long long>(latest_modem_time(kBuild)) + 1, 0, reading_verdict::too_late},
          {static_cast<long long>(latest_modem_time(kBuild)) + 11, 10000,
           reading_verdict::too_late}}},
        {"year 2106", 3600000, {{4291747200, 0, reading_verdict::too_late}}},
        {"two days agreeing",
         3600000,
         {{now + 2 * kDay, 0, reading_verdict::held},
          {now + 2 * kDay + 10, 10000, reading_verdict::set}}},
        {"two days back agreeing",
         3600000,
         {{now - 2 * kDay, 5000, reading_verdict::held},
          {now - 2 * kDay + 10, 15000, reading_verdict::set}}},
        {"agreeing within 2 s",
         3600000,
         {{now + 2 * kDay, 0, reading_verdict::held},
          {now + 2 * kDay + 12, 10000, reading_verdict::set}}},
        {"3 s apart disagrees",
         3600000,
         {{now + 2 * kDay, 0, reading_verdict::held},
          {now + 2 * kDay + 13, 10000, reading_verdict::disagrees},
          // the pair is gone: the next large step starts a new one
          {now + 2 * kDay + 20, 20000, reading_verdict::held}}},
        {"a stalled modem clock",
         5000,
         {{now + 2 * kDay, 0, reading_verdict::held},
          {now + 2 * kDay, 5000, reading_verdict::disagrees}}},
        {"a jump between the two",
         3600000,
         {{now + 2 * kDay, 0, reading_verdict::held},
          {now + 3 * kDay, 10000, reading_verdict::disagrees}}},
        {"the confirming one too late takes the candidate's place",
         1000,
         {{now + 2 * kDay, 0, reading_verdict::held},
          {now + 2 * kDay + 3, 3000, reading_verdict::held},
          {now + 2 * kDay + 4, 4000, reading_verdict::set}}},
        {"two intervals is still in time",
         1000,
         {{now + 2 * kDay, 0, reading_verdict::held},
          {now + 2 * kDay + 2, 2000, reading_verdict::set}}},
        {"no interval: two confirm delays",
         0,
         {{now + 2 * kDay, 0, reading_verdict::held},
          {now + 2 * kDay + 20, 20000, reading_verdict::set}}},
        {"a small step drops the candidate",
         3600000,
         {{now + 2 * kDay, 0, reading_verdict::held},
          {now + 60, 10000, reading_verdict::set},
          {now + 2 * kDay + 20, 20000, reading_verdict::held}}},
        {"a refused reading leaves the candidate",
         3600000,
         {{now + 2 * kDay, 0, reading_verdict::held},
          {kBuild - 1, 5000, reading_verdict::too_early},
          {now + 2 * kDay + 10, 10000, reading_verdict::set}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole case is skipped, not the one reading, because each verdict depends on the
        // readings before it.
        if (std::any_of(c.readings.begin(), c.readings.end(),
                        [](const reading& r) { return r.modem > kTimeMax; }))
            continue;  // beyond this time_t: the modem's text never parses as such a time
        // Shared by the readings of one case, since it carries the held reading from one call to
        // the next, and new for the next case.
        time_candidate cand;
        for (std::size_t i = 0; i < c.readings.size(); ++i) {
            const reading& r = c.readings[i];
            const time_reading read{static_cast<time_t>(r.modem), now, r.monotonic_ms};
            EXPECT_EQ(judge_reading(read, c.interval_ms, kBuild, cand), r.verdict)
                << "reading " << i;
        }
    }
}

}  // namespace
