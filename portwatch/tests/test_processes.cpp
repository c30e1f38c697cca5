// The ubus client and the watchdog stop, against small fake programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "portwatch/notify.h"
#include "portwatch/watchdog.h"

namespace {

// Holds the fake programs, lock file and recorded arguments of a test and deletes them at scope
// end. Loops make a new one for each row, because the fake programs append to the args file and
// the rows would otherwise add up.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        char t[] = "/tmp/pw_proc_XXXXXX";
        path = mkdtemp(t);
    }
    ~temp_dir() { std::system(("rm -rf " + path).c_str()); }
    std::string file(const char* name) const { return path + "/" + name; }
};

// The unnamed stream is destroyed, and so flushed and closed, at the end of its statement; a
// program still open for writing could not be executed. chmod then sets the exact mode, whatever
// the umask.
void write_file(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// A file that does not exist gives an empty list, which is how the tests see that killall was not
// run.
std::vector<std::string> read_lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// A program that records its arguments one per line, then runs `tail`.
std::string fake_program(const temp_dir& d, const char* name, const std::string& tail)
{
    std::string path = d.file(name);
    // The arguments are recorded before the tail runs, so they are kept even when the tail kills
    // the shell.
    write_file(path,
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + d.file("args") +
                   "\n" + tail + "\n",
               0755);
    return path;
}

TEST(NotifyJson, MemberOrderAndTypes)
{
    EXPECT_EQ(pw::notify_proto_json("ppp"), R"({"action":5,"available":true,"interface":"ppp"})");
    EXPECT_EQ(pw::notify_proto_json("ppp_usb"),
              R"({"action":5,"available":true,"interface":"ppp_usb"})");
    EXPECT_EQ(pw::notify_proto_json("a\"b"), R"({"action":5,"available":true,"interface":"a\"b"})");
}

// Runs the client as a script that ends in different ways. A normal exit gives its status
// unchanged; death by a signal gives 128 plus the signal number, so SIGTERM (15) gives 143.
TEST(ProtoSetAviable, ResultIsTheClientsStatus)
{
    struct row {
        const char* tail;
        int want;
    };
    for (const row& r : {row{"exit 0", 0}, row{"exit 4", 4}, row{"exit 255", 255},
                         row{"kill -TERM $$", 128 + SIGTERM}}) {
        SCOPED_TRACE(r.tail);
        temp_dir d;
        std::string ubus = fake_program(d, "ubus", r.tail);
        EXPECT_EQ(pw::proto_set_aviable_with(ubus.c_str(), "ppp"), r.want);
        std::vector<std::string> want = {
            "-t",           "30",
            "call",         "network.interface",
            "notify_proto", R"({"action":5,"available":true,"interface":"ppp"})"};
        EXPECT_EQ(read_lines(d.file("args")), want);
    }
}

// A client that never started gives -1, which stays apart from one that exits with 255. A file
// with mode 0644 cannot be executed even by root, so the second check holds for any user.
TEST(ProtoSetAviable, ClientThatCannotRunGivesMinusOne)
{
    temp_dir d;
    write_file(d.file("not_executable"), "#!/bin/sh\nexit 0\n", 0644);
    EXPECT_EQ(pw::proto_set_aviable_with(d.file("missing").c_str(), "ppp"), -1);
    EXPECT_EQ(pw::proto_set_aviable_with(d.file("not_executable").c_str(), "ppp"), -1);
}

TEST(KillQuorvel, NoLockFileMeansNoKill)
{
    temp_dir d;
    std::string killall = fake_program(d, "killall", "exit 0");
    EXPECT_EQ(pw::kill_quorvel_with(d.file("watchdog").c_str(), killall.c_str()), -ENOENT);
    EXPECT_TRUE(read_lines(d.file("args")).empty());
}

// The result does not depend on the kill: a killall that exits with 1 or does not exist still
// gives 0.
TEST(KillQuorvel, KillsWhateverKillallSays)
{
    for (const char* tail : {"exit 0", "exit 1"}) {
        SCOPED_TRACE(tail);
        temp_dir d;
        write_file(d.file("watchdog"), "", 0644);
        std::string killall = fake_program(d, "killall", tail);
        EXPECT_EQ(pw::kill_quorvel_with(d.file("watchdog").c_str(), killall.c_str()), 0);
        EXPECT_EQ(read_lines(d.file("args")), std::vector<std::string>{"quorvel"});
    }
    temp_dir d;
    write_file(d.file("watchdog"), "", 0644);
    EXPECT_EQ(pw::kill_quorvel_with(d.file("watchdog").c_str(), d.file("missing").c_str()), 0);
}

// A child holds a write lock for 600 ms while the parent makes the call. It has to be another
// process, because fcntl locks never conflict within the process that owns them.
TEST(KillQuorvel, WaitsForTheWatchdogToReleaseItsLock)
{
    temp_dir d;
    std::string lock = d.file("watchdog");
    write_file(lock, "", 0644);
    std::string killall = fake_program(d, "killall", "exit 0");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    constexpr int kHoldMs = 600;
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open(lock.c_str(), O_WRONLY);
        // Zero start and length with SEEK_SET lock the whole file, even while it is empty.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0)
            _exit(2);
        (void)!write(ready[1], "x", 1);
        usleep(kHoldMs * 1000);
        _exit(0);
    }
    // With the parent's write end closed, a child that exits without its lock makes the read
    // return 0 instead of blocking forever.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pw::kill_quorvel_with(lock.c_str(), killall.c_str()), 0);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The clock starts a little after the child took its lock, so 450 ms already counts as having
    // waited; the upper bound of 5600 ms catches a wait that goes on after the release.
    EXPECT_GE(waited, kHoldMs - 150);
    EXPECT_LT(waited, kHoldMs + 5000);
    EXPECT_EQ(read_lines(d.file("args")), std::vector<std::string>{"quorvel"});
}

// A child that holds a lock of `type` on `path` for `hold_ms`; returns once it holds it.
pid_t hold_lock(const std::string& path, short type, int hold_ms)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t holder = fork();
    if (holder == 0) {
        // A write lock needs a descriptor open for writing and a read lock one open for reading,
        // so the open mode follows the type.
        int fd = open(path.c_str(), type == F_WRLCK ? O_WRONLY : O_RDONLY);
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0)
            _exit(2);
        (void)!write(ready[1], "x", 1);
        usleep(hold_ms * 1000);
        _exit(0);
    }
    close(ready[1]);
    char c;
    // A failed fork and a child without its lock both end in -1, so the caller never times a lock
    // that was not taken.
    bool held = holder > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return held ? holder : -1;
}

long long ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// The write lock outlasts the 400 ms limit: the call must give up after about that time, still
// return 0 and not run killall. The read lock must not hold it up, so killall runs and the call
// ends within 300 ms.
TEST(KillQuorvel, LockWaitIsBoundedAndOnlyWriteLocksCount)
{
    struct row {
        short type;
        bool killed;
        long long min_ms, max_ms;
    };
    constexpr int kWaitMs = 400;
    for (const row& r :
         {row{F_WRLCK, false, kWaitMs - 50, kWaitMs + 3000}, row{F_RDLCK, true, 0, 300}}) {
        SCOPED_TRACE(r.type == F_WRLCK ? "write lock" : "read lock");
        temp_dir d;
        std::string lock = d.file("watchdog");
        write_file(lock, "", 0644);
        std::string killall = fake_program(d, "killall", "exit 0");
        // 5000 ms is longer than the largest accepted wait of 3400 ms, so the lock cannot run out
        // by itself during the timed call.
        pid_t holder = hold_lock(lock, r.type, 5000);
        ASSERT_GT(holder, 0);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(pw::kill_quorvel_with(lock.c_str(), killall.c_str(), kWaitMs), 0);
        long long waited = ms_since(start);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        EXPECT_GE(waited, r.min_ms);
        EXPECT_LT(waited, r.max_ms);
        EXPECT_EQ(read_lines(d.file("args")).size(), r.killed ? 1u : 0u);
    }
}

// A FIFO or a directory gives -EPERM and a symbolic link -ELOOP, even though the link leads to a
// regular file. Opening a FIFO can block until its other end is opened, hence the bound of one
// second.
TEST(KillQuorvel, OnlyARegularFileIsLocked)
{
    struct row {
        const char* name;
        int want;
    };
    for (const row& r : {row{"fifo", -EPERM}, row{"dir", -EPERM}, row{"link", -ELOOP}}) {
        SCOPED_TRACE(r.name);
        temp_dir d;
        std::string lock = d.file("watchdog");
        write_file(d.file("real"), "", 0644);
        std::string kind = r.name;
        if (kind == "fifo")
            ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0);
        else if (kind == "dir")
            ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
        else
            ASSERT_EQ(symlink(d.file("real").c_str(), lock.c_str()), 0);
        std::string killall = fake_program(d, "killall", "exit 0");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(pw::kill_quorvel_with(lock.c_str(), killall.c_str()), r.want);
        EXPECT_LT(ms_since(start), 1000);
        EXPECT_TRUE(read_lines(d.file("args")).empty());
    }
}

}  // namespace
