#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <regex>
#include <string>

#include "clockfeed/config.h"
#include "clockfeed/defaults.h"
#include "clockfeed/sync.h"
#include "platform/log/log.h"

namespace {

// The log as clockfeed's main opens it, before any test writes to it.
[[maybe_unused]] const bool log_opened = [] {
    log_open(LOG_CHANNEL_STDOUT, clockfeed_defaults::log_ident, 0, LOG_DAEMON);
    return true;
}();

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

struct ConfigDir {
    std::string dir;
    ConfigDir()
    {
        char tmpl[] = "/tmp/clockfeed-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~ConfigDir()
    {
        unlink((dir + "/ntpclient").c_str());
        rmdir(dir.c_str());
    }
    void write(const std::string& text) { std::ofstream(dir + "/ntpclient") << text; }
};

std::string section(const std::string& body)
{
    return "config ntpclient\n" + body;
}

struct config_case {
    const char* name;
    std::string text;  // null-like "-" means no package file
    bool ok;
    long long interval_ms;
    std::string messages;  // the texts written, in order, without their prefixes
};

const std::string disabled = "Time sync is disabled\nFailed to handle section reading\n";

TEST(ClockfeedConfig, ReadsNtpclientSections)
{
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
    const std::regex prefix(R"(clockfeed\[config\.cpp:\d+\]: )");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigDir conf;
        if (c.text != "-")
            conf.write(c.text);
        clockfeed_config cfg;
        CaptureStdout();
        bool ok = read_config(cfg, conf.dir.c_str());
        std::string out = GetCapturedStdout();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(cfg.interval_ms, c.interval_ms);
        EXPECT_EQ(std::regex_replace(out, prefix, ""), c.messages);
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
    EXPECT_EQ(interval_ms_from_text(" 42s"), 42000);
    EXPECT_EQ(interval_ms_from_text(""), 0);
    EXPECT_EQ(interval_ms_from_text("99999999999999999999"), LLONG_MAX);
    EXPECT_EQ(interval_ms_from_text("-99999999999999999999"), LLONG_MIN);
}

TEST(ClockfeedSchedule, NonPositiveIntervalsNeverRearm)
{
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
    std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4", 1);
    tzset();
    const struct {
        const char* text;
        bool ok;
        time_t seconds;
    } cases[] = {
        {"2024-01-15 12:00:00", true, 1705312800},    // winter: UTC+2
        {"2024-07-15 12:00:00", true, 1721034000},    // summer: UTC+3
        {"2024-07-15 12:00:00\n", true, 1721034000},  // a line end after it is harmless
        {"2024-02-29 12:00:00", true, 1709200800},    // a leap day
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
        time_t got = 0;
        EXPECT_EQ(modem_time_to_epoch(c.text, &got), c.ok);
        EXPECT_EQ(got, c.seconds);
    }
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(ClockfeedTime, BuildDateIsADayNotInTheFuture)
{
    time_t build = build_date_epoch();
    EXPECT_EQ(build % 86400, 0);
    EXPECT_GT(build, 1704067200);  // 2024-01-01, before this code was written
    EXPECT_LE(build, time(nullptr));
}

}  // namespace
