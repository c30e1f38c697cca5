#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_man/socket_man.h"
#include "tests/support/fake_daemon.h"

namespace {

std::string temp_dir()
{
    char tmpl[] = "/tmp/sockman-XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "/tmp";
}

struct SocketMan : ::testing::Test {
    std::string dir = temp_dir();
    // Its path comes from dir, which must therefore be declared first. The daemon is not started
    // here, so a test can script it or leave the path without a listener.
    fake_daemon celld{dir + "/celld.sock"};
    void SetUp() override { socket_man_set_paths_for_tests(celld.path.c_str(), nullptr); }
    void TearDown() override
    {
        // Ends the worker and unlinks the socket, without which rmdir would find the directory
        // occupied.
        celld.stop();
        socket_man_set_paths_for_tests(nullptr, nullptr);
        rmdir(dir.c_str());
    }
};

// One scripted reply and what the client must make of it. The name doubles as the query line that
// selects the reply, so names must be unique.
struct exchange_case {
    const char* name;
    std::string reply;
    size_t buffer_size;
    int status;
    std::string text;
};

TEST_F(SocketMan, ExchangeOutcomes)
{
    const std::string long_text(300, 'x');
    // The refusals happen at different steps. "012" has no space to split at, 40 digits exceed the
    // 32-byte header limit, and 99999999 passes the digit limit but not the 4096-byte one. For "0
    // 10\nabc" the daemon keeps the connection open after 3 bytes, so that case lasts until the
    // query time-out.
    const exchange_case cases[] = {
        {"success", daemon_reply(0, "23\n"), 129, 0, "23\n"},
        {"empty text", daemon_reply(0, ""), 129, 0, ""},
        {"failure status keeps text", daemon_reply(3, "no sim"), 129, 3, "no sim"},
        {"negative status", daemon_reply(-2, "x"), 129, -2, "x"},
        {"cut to buffer", daemon_reply(0, long_text), 129, 0, long_text.substr(0, 128)},
        {"tiny buffer", daemon_reply(0, "abc"), 1, 0, ""},
        {"garbage header", "hello there\n", 129, -1, ""},
        {"letters in length", "0 1x\nab", 129, -1, ""},
        {"no space", "012\n", 129, -1, ""},
        {"header without line end", std::string(40, '1'), 129, -1, ""},
        {"huge length refused", "0 99999999\nabc", 129, -1, ""},
        {"text shorter than length", "0 10\nabc", 129, -1, ""},
    };
    for (const auto& c : cases)
        celld.replies[c.name] = c.reply;
    ASSERT_TRUE(celld.start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new connection, because a failed exchange leaves its socket shut down.
        int sock = open_socket();
        ASSERT_GE(sock, 0);
        char answer[160];  // room past buffer_size to catch an overflow
        std::memset(answer, 'Z', sizeof answer);
        EXPECT_EQ(socket_man_query(sock, c.name, answer, c.buffer_size), c.status);
        EXPECT_EQ(std::string(answer), c.text);
        // The first byte past the size passed in; it keeps its 'Z' only if the terminator stayed
        // inside the buffer.
        EXPECT_EQ(answer[c.buffer_size], 'Z') << "wrote past the buffer";
        close_socket(sock);
    }
}

TEST_F(SocketMan, SeveralQueriesShareOneConnection)
{
    celld.replies["signal_quality"] = daemon_reply(0, std::string(200, 's'));
    celld.replies["conntype"] = daemon_reply(0, "LTE");
    ASSERT_TRUE(celld.start());
    int sock = open_socket();
    char answer[16];
    // The rest of the over-long first text is dropped, not read as the second answer.
    EXPECT_EQ(socket_man_query(sock, "signal_quality", answer, sizeof answer), 0);
    // 15 of the 200 bytes fit beside the NUL; the other 185 must be consumed before the next
    // query.
    EXPECT_EQ(std::string(answer), std::string(15, 's'));
    EXPECT_EQ(socket_man_query(sock, "conntype", answer, sizeof answer), 0);
    EXPECT_STREQ(answer, "LTE");
    close_socket(sock);
    EXPECT_EQ(celld.received(), (std::vector<std::string>{"signal_quality", "conntype"}));
}

TEST_F(SocketMan, FailedExchangeShutsTheConnection)
{
    celld.replies["bad"] = "garbage\n";
    celld.replies["conntype"] = daemon_reply(0, "LTE");
    ASSERT_TRUE(celld.start());
    int sock = open_socket();
    char answer[16];
    EXPECT_EQ(socket_man_query(sock, "bad", answer, sizeof answer), -1);
    // The daemon has a good reply for this query, so only the shutdown after the first failure can
    // make it fail.
    EXPECT_EQ(socket_man_query(sock, "conntype", answer, sizeof answer), -1);
    EXPECT_STREQ(answer, "");
    close_socket(sock);
}

TEST_F(SocketMan, SilentDaemonTimesOut)
{
    celld.silent.insert("signal_quality");
    ASSERT_TRUE(celld.start());
    int sock = open_socket();
    ASSERT_GE(sock, 0);
    char answer[16] = "old";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(socket_man_query(sock, "signal_quality", answer, sizeof answer), -1);
    auto waited = std::chrono::steady_clock::now() - t0;
    // The query time-out is 2000 ms; the bounds leave room for scheduling but still rule out an
    // early failure or a second full wait.
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_LT(waited, std::chrono::milliseconds(3500));
    EXPECT_STREQ(answer, "");
    close_socket(sock);
}

TEST_F(SocketMan, AbsentDaemonAndBadHandles)
{
    EXPECT_EQ(open_socket(), -1);  // nothing listens on the path
    EXPECT_EQ(socket_man_connect(nullptr), -1);
    // 200 characters do not fit in sun_path, so this is refused before any connect.
    EXPECT_EQ(socket_man_connect(std::string(200, 'p').c_str()), -1);
    char answer[8] = "old";
    EXPECT_EQ(socket_man_query(-1, "conntype", answer, sizeof answer), -1);
    EXPECT_STREQ(answer, "");
    EXPECT_EQ(close_socket(-1), 0);
}

// A listener that never accepts, its backlog filled by connections of its own: what a
// squatter on a daemon's path leaves for a connect that waits without bound.
struct full_listener {
    int listener = -1;
    // Kept open so that they go on occupying the backlog until the destructor closes them.
    std::vector<int> queued;
    explicit full_listener(const std::string& path)
    {
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listener, 0) != 0)
            return;
        for (int i = 0; i < 16; ++i) {
            // Non-blocking, so that connect on the full backlog returns EAGAIN; a blocking socket
            // would hang the constructor.
            int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                close(c);  // EAGAIN: full
                return;
            }
            queued.push_back(c);
        }
    }
    ~full_listener()
    {
        for (int c : queued)
            close(c);
        close(listener);
    }
};

TEST_F(SocketMan, FullBacklogIsBoundedAndTriedAgain)
{
    full_listener squatter(celld.path);
    // Also catches a failed bind or listen, since the constructor then returns with nothing
    // queued.
    ASSERT_FALSE(squatter.queued.empty());
    auto t0 = std::chrono::steady_clock::now();
    // Cleared so that the check below cannot pass on an old value.
    errno = 0;
    EXPECT_EQ(open_socket(), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    auto waited = std::chrono::steady_clock::now() - t0;
    // The connect time-out is 2000 ms: the client must have kept trying for nearly all of it, and
    // then stopped.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::milliseconds(3500));

    // Room in the backlog while the connect still tries: it gets in, really connected.
    std::thread room([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Accepting takes one connection off the queue, and the client's next try, at most about
        // 20 ms later, can take the place.
        close(accept(squatter.listener, nullptr, nullptr));
    });
    t0 = std::chrono::steady_clock::now();
    int sock = open_socket();
    waited = std::chrono::steady_clock::now() - t0;
    // Joined before the assertion: an early return with the thread still joinable would end the
    // whole program.
    room.join();
    ASSERT_GE(sock, 0);
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    // getpeername fails on a socket that is not connected, so this shows the returned handle is
    // more than an open descriptor.
    EXPECT_EQ(getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_STREQ(peer.sun_path, celld.path.c_str());
    EXPECT_EQ(fcntl(sock, F_GETFL) & O_NONBLOCK, 0);  // handed over blocking
    close_socket(sock);
    unlink(celld.path.c_str());
}

// A process of another user that answers every query with success, as a squatter on a
// daemon's path would.
pid_t start_foreign_daemon(const std::string& path, uid_t uid)
{
    // The pipe tells the parent when the child is listening, so that the test does not connect too
    // soon.
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid != 0) {
        // With the parent's write end closed, a child that exits during set-up gives end of file
        // here instead of leaving the read waiting, and the function returns -1.
        close(ready[1]);
        char c = 0;
        bool ok = read(ready[0], &c, 1) == 1;
        close(ready[0]);
        return ok ? pid : -1;
    }
    close(ready[0]);
    // The group goes first: once setuid has dropped root, the process may no longer change it.
    if (setgid(uid) != 0 || setuid(uid) != 0)
        _exit(1);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 4) != 0)
        _exit(1);
    (void)!write(ready[1], "r", 1);
    for (int served = 0; served < 4; ++served) {
        int conn = accept(listener, nullptr, nullptr);
        if (conn < 0)
            _exit(1);
        char buf[64];
        if (read(conn, buf, sizeof buf) > 0) {
            std::string reply = daemon_reply(0, "2025/01/01,00:00:00");
            (void)!write(conn, reply.data(), reply.size());
        }
        close(conn);
    }
    _exit(0);
}

TEST_F(SocketMan, DaemonOfAnotherUserIsNotTrusted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the daemon as another user";
    // mkdtemp makes the directory with mode 0700, in which the other user could not create its
    // socket.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    pid_t pid = start_foreign_daemon(celld.path, 65534);
    ASSERT_GT(pid, 0);
    int sock = open_socket();
    // Connecting succeeds whoever listens; the peer's user is examined only when a query is made.
    ASSERT_GE(sock, 0);
    EXPECT_FALSE(socket_man_peer_trusted(sock));
    char answer[64] = "old";
    // This daemon would answer with status 0 and a time text, so the -1 and the empty answer come
    // from the check of its user.
    EXPECT_EQ(socket_man_query(sock, "modem_time 2", answer, sizeof answer), -1);
    EXPECT_STREQ(answer, "");
    close_socket(sock);
    // The child may still be waiting in accept for further connections, so it is killed and then
    // reaped.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    unlink(celld.path.c_str());
}

TEST(SocketManPaths, FixedPathsUnlessRedirected)
{
    EXPECT_STREQ(socket_man_celld_path(), "/tmp/celld.sock");
    EXPECT_STREQ(socket_man_locd_path(), "/tmp/locd.sock");
    socket_man_set_paths_for_tests("/x/c", "/x/l");
    EXPECT_STREQ(socket_man_celld_path(), "/x/c");
    EXPECT_STREQ(socket_man_locd_path(), "/x/l");
    // Puts the fixed paths back, as the overrides would otherwise last into later tests of this
    // process.
    socket_man_set_paths_for_tests(nullptr, nullptr);
    EXPECT_STREQ(socket_man_celld_path(), "/tmp/celld.sock");
}

}  // namespace
