/*
 * Runs the modem queries against a fake celld on a socket in a temporary directory, checking
 * statuses, texts and buffer bounds. The fixture points open_socket at that socket before each
 * test and restores the paths afterwards. A test fills the table of replies, keyed by request
 * text, then starts the daemon, connects and queries; one test queries before the start to see the
 * failure.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/cellq/cellq.h"
#include "platform/socket_man/socket_man.h"
#include "tests/support/fake_daemon.h"

namespace {

std::string temp_dir()
{
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/cellq-XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "/tmp";
}

struct Cellq : ::testing::Test {
    std::string dir = temp_dir();
    // Declared after dir because members are initialised in that order and the socket path is
    // built from dir.
    fake_daemon celld{dir + "/celld.sock"};
    // The eight bytes past the promised size keep SetUp's 'Z' unless a query writes too far.
    char storage[CELLQ_ANSWER_SIZE + 8];
    char* answer = storage;
    void SetUp() override
    {
        socket_man_set_paths_for_tests(celld.path.c_str(), nullptr);
        std::memset(storage, 'Z', sizeof storage);
    }
    void TearDown() override
    {
        // Comes before rmdir, which removes only an empty directory.
        celld.stop();
        socket_man_set_paths_for_tests(nullptr, nullptr);
        rmdir(dir.c_str());
    }
};

TEST_F(Cellq, TextQueriesOnOneConnection)
{
    celld.replies["signal_quality"] = daemon_reply(0, "23\n");
    celld.replies["conntype"] = daemon_reply(0, "LTE");
    // The clock number is part of the request: source 2 is asked for as "modem_time 2".
    celld.replies["modem_time 2"] = daemon_reply(0, "2024-03-01 12:30:05");
    ASSERT_TRUE(celld.start());
    int sock = open_socket();
    cellq_modem* modem = get_modem();
    ASSERT_NE(modem, nullptr);
    EXPECT_EQ(cellq_get_signal_quality(sock, modem, &answer), 0);
    EXPECT_STREQ(answer, "23\n");
    EXPECT_EQ(cellq_get_conntype(sock, modem, &answer), 0);
    EXPECT_STREQ(answer, "LTE");
    EXPECT_EQ(cellq_get_modem_time(sock, modem, 2, &answer), 0);
    EXPECT_STREQ(answer, "2024-03-01 12:30:05");
    close_socket(sock);
    EXPECT_EQ(celld.received(),
              (std::vector<std::string>{"signal_quality", "conntype", "modem_time 2"}));
}

TEST_F(Cellq, AnswersNeverPassTheBuffer)
{
    celld.replies["conntype"] = daemon_reply(0, std::string(500, 'n'));
    celld.replies["modem_time 2"] = daemon_reply(1, "no network time");
    ASSERT_TRUE(celld.start());
    int sock = open_socket();
    EXPECT_EQ(cellq_get_conntype(sock, get_modem(), &answer), 0);
    // Of 500 characters 128 are kept, the NUL goes to index 128, and index 129 must still be 'Z'.
    EXPECT_EQ(std::string(answer), std::string(CELLQ_ANSWER_SIZE - 1, 'n'));
    EXPECT_EQ(storage[CELLQ_ANSWER_SIZE], 'Z');
    // A failure keeps the daemon's text for the caller's message.
    EXPECT_EQ(cellq_get_modem_time(sock, get_modem(), 2, &answer), 1);
    EXPECT_STREQ(answer, "no network time");
    close_socket(sock);
}

TEST_F(Cellq, FailuresWithoutDaemonOrHandles)
{
    // The daemon has not been started, so there is no connection; the query must still replace the
    // 'Z' filling with an empty text.
    int sock = open_socket();
    EXPECT_EQ(sock, -1);
    EXPECT_NE(cellq_get_signal_quality(sock, get_modem(), &answer), 0);
    EXPECT_STREQ(answer, "");
    char* none = nullptr;
    EXPECT_NE(cellq_get_conntype(sock, get_modem(), &none), 0);
    EXPECT_NE(cellq_get_conntype(sock, get_modem(), nullptr), 0);
    // With a live connection, the null modem is the one thing left to fail the query.
    ASSERT_TRUE(celld.start());
    sock = open_socket();
    EXPECT_NE(cellq_get_conntype(sock, nullptr, &answer), 0);
    close_socket(sock);
}

struct loc_case {
    const char* text;
    int status;
    const char* lon;
    const char* lat;
};

TEST_F(Cellq, LocatorAnswerSplitsIntoLonAndLat)
{
    const std::string long_piece(40, '7');
    const std::string cut(CELLQ_LOC_SIZE - 1, '7');
    const loc_case cases[] = {
        {"24.9384\n60.1699", 0, "24.9384", "60.1699"},
        {"24.9384\n60.1699\n", 0, "24.9384", "60.1699"},
        {"24.9384", 0, "24.9384", ""},
        {"\n60.1699", 0, "", "60.1699"},
        {"", 0, "", ""},
        {"24.9\n60.1", 5, "", ""},  // a failed locator fills nothing
    };
    for (const auto& c : cases) {
        celld.replies.clear();
        celld.replies["quec_loc"] = daemon_reply(c.status, c.text);
        ASSERT_TRUE(celld.start());
        int sock = open_socket();
        char lon[CELLQ_LOC_SIZE], lat[CELLQ_LOC_SIZE];
        // Filled with 'x' so that an expected empty text proves the query wrote the terminator
        // itself.
        std::memset(lon, 'x', sizeof lon);
        std::memset(lat, 'x', sizeof lat);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cellq_get_quec_loc(sock, get_modem(), lon, lat, 0), c.status);
        EXPECT_STREQ(lon, c.lon);
        EXPECT_STREQ(lat, c.lat);
        close_socket(sock);
        celld.stop();
        // One fake serves every row, so its flag is cleared before the next start.
        celld.stopping = false;
    }
}

TEST_F(Cellq, LocatorPiecesAreCutToTheirBuffers)
{
    celld.replies["quec_loc"] = daemon_reply(0, std::string(40, '1') + "\n" + std::string(40, '2'));
    ASSERT_TRUE(celld.start());
    int sock = open_socket();
    // Two adjacent 32-byte buffers and a guard byte at index 64: an uncut lat of 40 characters
    // would run over it.
    char both[2 * CELLQ_LOC_SIZE + 1];
    std::memset(both, 'x', sizeof both);
    char* lon = both;
    char* lat = both + CELLQ_LOC_SIZE;
    EXPECT_EQ(cellq_get_quec_loc(sock, get_modem(), lon, lat, 0), 0);
    EXPECT_EQ(std::string(lon), std::string(CELLQ_LOC_SIZE - 1, '1'));
    EXPECT_EQ(std::string(lat), std::string(CELLQ_LOC_SIZE - 1, '2'));
    EXPECT_EQ(both[2 * CELLQ_LOC_SIZE], 'x');
    close_socket(sock);
}

}  // namespace
