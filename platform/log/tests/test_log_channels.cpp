// The log's standard output and standard error channels: each message goes to exactly the
// channels opened, as formatted, and LOG_AT_SOURCE names the program and the line.
#include <gtest/gtest.h>

#include <string>

#include "platform/log/log.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

struct written {
    std::string out;
    std::string err;
};

template <typename F>
written capture(F write)
{
    CaptureStdout();
    CaptureStderr();
    write();
    written w;
    w.err = GetCapturedStderr();
    w.out = GetCapturedStdout();
    return w;
}

TEST(LogChannels, EachMessageGoesToTheOpenedChannelsOnly)
{
    struct row {
        unsigned channels;
        const char* out;
        const char* err;
    };
    const row rows[] = {
        {LOG_CHANNEL_STDOUT, "n=7 x\n", ""},
        {LOG_CHANNEL_STDERR, "", "n=7 x\n"},
        {LOG_CHANNEL_STDOUT | LOG_CHANNEL_STDERR, "n=7 x\n", "n=7 x\n"},
    };
    for (const row& r : rows) {
        log_open(r.channels, "t", 0, LOG_USER);
        const written w = capture([] { LOG_AT(LOG_INFO, 0, "n=%d %s\n", 7, "x"); });
        EXPECT_EQ(w.out, r.out) << r.channels;
        EXPECT_EQ(w.err, r.err) << r.channels;
    }
}

TEST(LogChannels, TheSourcePrefixNamesTheProgramFileAndLine)
{
    log_open(LOG_CHANNEL_STDOUT, "clockfeed", 0, LOG_USER);
    int line = 0;
    const written w = capture([&] {
        line = __LINE__ + 1;
        LOG_AT_SOURCE(LOG_INFO, 0, "Failed to lookup \"%s\" uci package\n", "ntpclient");
        LOG_AT_SOURCE(LOG_INFO, 0, "no arguments\n");
    });
    EXPECT_EQ(w.out, "clockfeed[test_log_channels.cpp:" + std::to_string(line) +
                         "]: Failed to lookup \"ntpclient\" uci package\n"
                         "clockfeed[test_log_channels.cpp:" +
                         std::to_string(line + 1) + "]: no arguments\n");
}

int evaluated = 0;
int counted(int v)
{
    ++evaluated;
    return v;
}

TEST(LogChannels, AMessageAtOrAboveTheVerbosityIsNeitherWrittenNorFormatted)
{
    log_open(LOG_CHANNEL_STDOUT, "t", 0, LOG_USER);
    set_configured_verbosity(2);
    const written w = capture([] {
        LOG_AT(LOG_INFO, 1, "a%d\n", counted(1));
        LOG_AT(LOG_INFO, 2, "b%d\n", counted(2));
        ULOG_ERR("c%d\n", counted(3));
    });
    EXPECT_EQ(w.out, "a1\nc3\n");
    EXPECT_EQ(evaluated, 2);
}

}  // namespace
