#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/locq/locq.h"
#include "platform/socket_man/socket_man.h"
#include "tests/support/fake_daemon.h"

namespace {

std::string temp_dir()
{
    char tmpl[] = "/tmp/locq-XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "/tmp";
}

struct Locq : ::testing::Test {
    // Declared before locd, whose path is built from it: members are initialised in order of
    // declaration.
    std::string dir = temp_dir();
    fake_daemon locd{dir + "/locd.sock"};
    const int fields[2] = {1, 2};
    void SetUp() override { socket_man_set_paths_for_tests(nullptr, locd.path.c_str()); }
    void TearDown() override
    {
        // Stopping also unlinks the socket file; rmdir removes only an empty directory, so it
        // comes last.
        locd.stop();
        socket_man_set_paths_for_tests(nullptr, nullptr);
        rmdir(dir.c_str());
    }
};

TEST_F(Locq, AsksForTheListedFields)
{
    locd.replies["gps_query 1 2"] = daemon_reply(0, "60.1699\n24.9384\n");
    ASSERT_TRUE(locd.start());
    char answer[512];
    EXPECT_EQ(gps_query(fields, 2, answer, sizeof answer), 0);
    EXPECT_STREQ(answer, "60.1699\n24.9384\n");
    EXPECT_EQ(gps_query(fields, 1, answer, sizeof answer), -1);  // locd hangs up on it
    EXPECT_EQ(locd.received(), (std::vector<std::string>{"gps_query 1 2", "gps_query 1"}));
}

TEST_F(Locq, FailuresAndLimits)
{
    char answer[8];
    std::memset(answer, 'x', sizeof answer);
    EXPECT_EQ(gps_query(fields, 2, answer, sizeof answer), -1);  // no daemon
    EXPECT_STREQ(answer, "");
    locd.replies["gps_query 1 2"] = daemon_reply(0, "60.16990000\n24.93840000");
    ASSERT_TRUE(locd.start());
    char storage[12];
    std::memset(storage, 'x', sizeof storage);
    EXPECT_EQ(gps_query(fields, 2, storage, 8), 0);
    // The text has 23 bytes; a size of 8 keeps 7 of them plus the NUL, so storage[8] must stay
    // untouched.
    EXPECT_STREQ(storage, "60.1699");
    EXPECT_EQ(storage[8], 'x');
    EXPECT_EQ(gps_query(nullptr, 2, answer, sizeof answer), -1);
    EXPECT_EQ(gps_query(fields, 0, answer, sizeof answer), -1);
    EXPECT_EQ(gps_query(fields, 2, nullptr, 0), -1);
}

}  // namespace
