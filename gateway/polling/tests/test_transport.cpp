// Transports without a serial line: time stamps, lock files, TCP connections on loopback,
// the baud table, the terminal attributes as built, and every way the serial set-up fails.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "gateway/polling/clock.h"
#include "gateway/polling/lock_file.h"
#include "gateway/polling/transport.h"
#include "tests/support/log_capture.h"

namespace {

// Makes a fresh directory for one test and returns its path, or an empty string when mkdtemp
// fails.
std::string make_temp_dir()
{
    // mkdtemp writes the chosen name over the six X's, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/transport-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "";
}

void write_file(const std::string& path, const std::string& text)
{
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller goes on to use it. An existing file is truncated first.
    std::ofstream(path, std::ios::binary) << text;
}

// Returns the whole file byte for byte. A file that can't be opened gives an empty string, the
// same as an empty file, so callers check for existence separately.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts the names that don't start with a dot, which leaves out "." and ".." but also hidden
// files. A directory that can't be opened counts as 0.
int dir_entries(const std::string& path)
{
    int n = 0;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Counts the entries of /proc/self/fd, so it needs Linux. The sum also includes ".", ".." and the
// descriptor opendir itself holds; that surplus is the same on each call, so only the difference
// between two counts means something.
int open_fd_count()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// ---- current_time_ms ----

int64_t wall_ms()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Widened before the multiplication so that the product is computed in 64 bits; the division
    // drops the part of a millisecond, as the function under test is expected to do.
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Brackets the reading between two of gettimeofday. The comparisons allow equality because all
// three readings can fall within one millisecond.
TEST(CurrentTimeMs, LiesBetweenTwoReadingsOfTheWallClock)
{
    for (int i = 0; i < 100; ++i) {
        int64_t before = wall_ms();
        int64_t now = current_time_ms();
        int64_t after = wall_ms();
        ASSERT_LE(before, now);
        ASSERT_LE(now, after);
    }
    // A millisecond count of this century, not seconds or microseconds.
    EXPECT_GT(current_time_ms(), int64_t{1'600'000'000'000});
    EXPECT_LT(current_time_ms(), int64_t{4'000'000'000'000});
}

TEST(CurrentTimeMs, TruncatesToTheMillisecondIn64Bits)
{
    struct row {
        time_t sec;
        suseconds_t usec;
        int64_t ms;
    };
    // The microseconds are cut and not rounded: 5 s and 999999 us give 5000 + 999 = 5999, and 999
    // us add nothing. The last row has more seconds than a signed 32-bit integer can hold.
    for (row r : {row{0, 0, 0}, row{5, 999999, 5999}, row{5, 999, 5000}, row{5, 1000, 5001},
                  row{1700000000, 123456, 1700000000123},
                  row{4102444800, 999999, 4102444800999}}) {  // beyond 32-bit seconds * 1000
        timeval tv{};
        tv.tv_sec = r.sec;
        tv.tv_usec = r.usec;
        EXPECT_EQ(timeval_to_ms(tv), r.ms) << r.sec << "." << r.usec;
    }
}

// ---- Lock files ----

struct LockFiles : ::testing::Test {
    // Must stay declared before path, whose initializer reads it. GoogleTest builds a new fixture
    // object for each test, so each one gets a directory of its own.
    std::string dir = make_temp_dir();
    std::string path = dir + "/rs485-lock";
    // rmdir removes only an empty directory, so a test that creates something besides the lock has
    // to delete it itself. Unlinking a lock that is already gone just fails without effect.
    void TearDown() override
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

TEST_F(LockFiles, TakeBusyReleaseAndReleaseAgain)
{
    ASSERT_EQ(create_lockfile(path.c_str()), 1);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(read_file(path), lockfile_text(getpid())) << "the holder's pid, as others write it";
    EXPECT_EQ(dir_entries(dir), 1) << "nothing but the lock is left behind";
    // The second attempt comes from the very process that holds the lock and still gets 0: holding
    // it gives no right to take it again.
    EXPECT_EQ(create_lockfile(path.c_str()), 0) << "a held lock must report busy";
    EXPECT_EQ(stat(path.c_str(), &st), 0) << "a busy attempt must leave the holder's file";
    EXPECT_EQ(remove_lockfile(path.c_str()), 1);
    EXPECT_NE(stat(path.c_str(), &st), 0);
    EXPECT_EQ(remove_lockfile(path.c_str()), 0) << "nothing left to remove";
    EXPECT_EQ(create_lockfile(path.c_str()), 1) << "free again after removal";
}

// The pid is right-aligned in ten columns and followed by a newline: 1234 gets six blanks in
// front, while 2147483647 fills the field. Reading back accepts leading blanks and at most one
// line end, and gives 0 for text that isn't a positive number within int range.
TEST(LockFileText, TheHoldersPidInTheUucpForm)
{
    EXPECT_EQ(lockfile_text(1234), "      1234\n");
    EXPECT_EQ(lockfile_text(2147483647), "2147483647\n");
    const struct {
        std::string text;
        long pid;
    } cases[] = {
        {"      1234\n", 1234},
        {"1234\n", 1234},
        {"1234", 1234},
        {"  77", 77},
        {"", 0},
        {"\n", 0},
        {"   \n", 0},
        {"12a4\n", 0},
        {"1234\n\n", 0},
        {"-1234\n", 0},
        {"0\n", 0},
        {"2147483648\n", 0},
        {"99999999999999\n", 0},
        {std::string("\x04\xd2\0\0", 4), 0},
    };
    // The length is passed along with the pointer because one case contains zero bytes, at which a
    // C string would end early.
    for (const auto& c : cases)
        EXPECT_EQ(lockfile_holder(c.text.data(), c.text.size()), c.pid) << c.text;
}

// What the start-up does with a lock file it finds.
TEST_F(LockFiles, StartUpRemovesOnlyLocksWithoutALiveHolder)
{
    // A child that exits at once supplies a pid that was real but has no process behind it. It
    // leaves through _exit so that it doesn't run the test program's own exit handlers.
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    ASSERT_GT(dead, 0);
    // The child must be reaped here: until then it stays in the process table as a zombie and its
    // pid would still count as existing.
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    // The second child sleeps until the signal at the end of the test, so its pid belongs to a
    // running process for all the cases.
    pid_t live = fork();
    if (live == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(live, 0);
    const struct {
        const char* name;
        std::string text;  // "-" for no file
        stale_lock result;
        long holder;
    } cases[] = {
        {"no file", "-", stale_lock::none, 0},
        {"empty: not recorded", "", stale_lock::removed, 0},
        {"garbage", "rs485 busy\n", stale_lock::removed, 0},
        {"dead holder", lockfile_text(dead), stale_lock::removed, dead},
        {"live holder", lockfile_text(live), stale_lock::kept_live, live},
        {"live holder, short form", std::to_string(live) + "\n", stale_lock::kept_live, live},
        {"this process's pid: an earlier run's", lockfile_text(getpid()), stale_lock::removed,
         getpid()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text != "-")
            std::ofstream(path) << c.text;
        // Starts at a value that no case expects, so the rows with holder 0 also prove that the
        // function writes the result when there is no file or no readable pid.
        long holder = -1;
        EXPECT_EQ(clear_stale_lockfile(path.c_str(), &holder), c.result);
        EXPECT_EQ(holder, c.holder);
        struct stat st {};
        // The file must still be there exactly when the result is kept_live. lstat is used so that
        // a link would be seen as itself.
        EXPECT_EQ(lstat(path.c_str(), &st) == 0, c.result == stale_lock::kept_live);
        unlink(path.c_str());
    }
    // The sleeping child would otherwise outlive the test; the waitpid after the kill collects it.
    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
}

// The target names the parent process, which is running. If the link were followed, its text would
// look like a live holder's lock and be kept, so the result "removed" shows that the link itself
// was judged.
TEST_F(LockFiles, StartUpRemovesALinkAtTheLockPathNotItsTarget)
{
    std::string target = dir + "/victim";
    std::ofstream(target) << lockfile_text(getppid());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    long holder = -1;
    EXPECT_EQ(clear_stale_lockfile(path.c_str(), &holder), stale_lock::removed);
    struct stat st {};
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(stat(target.c_str(), &st), 0) << "the link's target must stay";
    // TearDown knows only the lock path, and its rmdir would fail with this file left in the
    // directory.
    unlink(target.c_str());
}

// A null path counts as a lock taken, so a caller without one can proceed, but removing it reports
// 0 since no file went away.
TEST_F(LockFiles, WithoutAPathThereIsNothingToLockOrRemove)
{
    EXPECT_EQ(create_lockfile(nullptr), 1);
    EXPECT_EQ(remove_lockfile(nullptr), 0);
}

// The link dangles on purpose: an open that followed it would create the target. The attempt must
// report 0, as for a held lock, and leave the target absent.
TEST_F(LockFiles, ALinkPlantedAtTheLockPathIsNotFollowed)
{
    std::string target = dir + "/victim";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(create_lockfile(path.c_str()), 0);
    struct stat st {};
    EXPECT_NE(stat(target.c_str(), &st), 0) << "the link's target must not be created";
}

TEST_F(LockFiles, TwoThreadsRacingForOneLockExactlyOneWins)
{
    constexpr int rounds = 2000;
    // Bounds the test on a slow machine. Running into it ends the loop early, and the check on the
    // round count after the loop then fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::atomic<int> wins[2] = {0, 0};
    // Holds each thread until the other has arrived, so that both calls start as close together as
    // possible and the starting time of a thread doesn't decide the race.
    std::barrier start(2);
    int round = 0;
    for (; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
        wins[0] = wins[1] = 0;
        auto racer = [&](int i) {
            start.arrive_and_wait();
            wins[i] = create_lockfile(path.c_str());
        };
        std::thread a(racer, 0), b(racer, 1);
        a.join();
        b.join();
        // A sum of 2 would mean that both threads believe they hold the lock, a sum of 0 that they
        // blocked each other. Both slots are read only after the joins.
        ASSERT_EQ(wins[0] + wins[1], 1) << "round " << round;
        // Frees the path for the next round and confirms that the winner really left a file
        // behind.
        ASSERT_EQ(remove_lockfile(path.c_str()), 1);
    }
    EXPECT_EQ(round, rounds) << "ran out of time";
}

// The name comes from the device setting, not from the node behind it, so the setting "usb" has
// one lock whichever adapter is plugged in.
TEST(LockfilePath, NamedAfterTheDevice)
{
    EXPECT_EQ(lockfile_path("rs232"), "/tmp/rs232-lock");
    EXPECT_EQ(lockfile_path("rs485"), "/tmp/rs485-lock");
    EXPECT_EQ(lockfile_path("usb"), "/tmp/usb-lock");
}

// ---- connect_to_plc ----

struct listener {
    int fd = -1;
    int port = 0;
    // Binds a loopback socket to a free port. Without listen_now the port stays reserved but
    // refuses connections, until the test calls listen on fd itself. If bind fails, port stays 0,
    // which the tests check before connecting.
    explicit listener(bool listen_now = true)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return;
        // The address was bound with port 0, which lets the kernel choose; getsockname is the way
        // to learn which port it took.
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (listen_now)
            listen(fd, 4);
    }
    ~listener()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Gives the remote port of a connected socket in host byte order, or -1 when the socket has no
// peer.
int peer_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

TEST(ConnectToPlc, ConnectsWithTheReceiveTimeOutOfThePlc)
{
    struct row {
        int timeout;
        long expected_s;
    };
    // Zero and negative time-outs must become one second. In SO_RCVTIMEO a zero means no time-out
    // at all, so passing it on would let a read on a silent PLC block forever.
    for (row r : {row{3, 3}, row{1, 1}, row{0, 1}, row{-5, 1}}) {
        listener l;
        ASSERT_GT(l.port, 0);
        // The listener never calls accept: the kernel completes the handshake from the backlog,
        // which is enough for connect to succeed.
        int fd = connect_to_plc(l.port, "127.0.0.1", r.timeout);
        ASSERT_GE(fd, 0) << "timeout " << r.timeout;
        EXPECT_EQ(peer_port(fd), l.port);
        timeval tv{};
        socklen_t len = sizeof tv;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
        EXPECT_EQ(tv.tv_sec, r.expected_s) << "timeout " << r.timeout;
        EXPECT_EQ(tv.tv_usec, 0);
        close(fd);
    }
}

// Adding 65536 leaves the low 16 bits alone: port 40000 becomes 105536, which is cut back to 40000
// and reaches the same listener.
TEST(ConnectToPlc, UsesTheLowSixteenBitsOfThePort)
{
    listener l;
    ASSERT_GT(l.port, 0);
    int fd = connect_to_plc(l.port + 65536, "127.0.0.1", 2);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(peer_port(fd), l.port);
    close(fd);
}

TEST(ConnectToPlc, AnAddressThatIsNotADottedQuadFailsWithoutLeakingASocket)
{
    for (const char* addr : {"127.0.0", "", "plc.local", "256.1.1.1", "127.0.0.1 "}) {
        // Taken anew for each address, so a socket left open shows up with the address that caused
        // it.
        int before = open_fd_count();
        EXPECT_EQ(connect_to_plc(502, addr, 1), -1) << "[" << addr << "]";
        EXPECT_EQ(open_fd_count(), before) << "[" << addr << "]";
    }
    EXPECT_EQ(connect_to_plc(502, nullptr, 1), -1);
}

TEST(ConnectToPlc, KeepsRetryingUntilThePlcAccepts)
{
    // A bound port that refuses connections for a while, then starts listening.
    listener l(false);
    ASSERT_GT(l.port, 0);
    // Shared with the caller thread, which may outlive the test when it never returns.
    auto result = std::make_shared<std::atomic<int>>(-2);
    auto t0 = std::chrono::steady_clock::now();
    // The lambda copies the shared pointer and the port, so a detached caller never touches this
    // test's stack. The initial -2 means "not returned yet", as the function gives either a
    // descriptor or -1.
    std::thread caller([result, port = l.port] { *result = connect_to_plc(port, "127.0.0.1", 1); });
    // Long enough for the first attempt to be refused and short enough to end within the pause
    // that follows it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(result->load(), -2) << "must not give up while the PLC refuses";
    ASSERT_EQ(listen(l.fd, 4), 0);
    // Polls for up to 15 s, 150 steps of 100 ms, so that a call that never returns fails the test
    // and doesn't hang it.
    for (int i = 0; i < 150 && result->load() == -2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (result->load() == -2) {
        caller.detach();  // the retry loop has no limit of its own
        FAIL() << "connect_to_plc did not return after the PLC started accepting";
    }
    caller.join();
    auto took = std::chrono::steady_clock::now() - t0;
    int fd = result->load();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(peer_port(fd), l.port);
    // The first attempt is refused and the second, 5 s later, succeeds. The upper limit of 9 s
    // lies below the 10 s that two pauses would take, so a missed second attempt fails here.
    EXPECT_GE(took, std::chrono::seconds(5)) << "retries are 5 s apart";
    EXPECT_LT(took, std::chrono::seconds(9));
    close(fd);
}

// ---- The baud table and the attributes as built ----

TEST(SerialLineSettings, EveryRateOfTheTableAndNothingElse)
{
    struct row {
        opt_text text;
        bool ok;
        speed_t speed;
        int wait_us;
    };
    // The text must match a table entry exactly: a blank before or after the digits makes the rate
    // unsupported. A refused or absent rate still gets a response wait, 1000 us.
    const row rows[] = {
        {"2400", true, B2400, 45000},    {"4800", true, B4800, 22500},
        {"9600", true, B9600, 11000},    {"19200", true, B19200, 6000},
        {"38400", true, B38400, 3000},   {"57600", true, B57600, 1800},
        {"115200", true, B115200, 1000}, {"1200", false, B0, 1000},
        {"9600 ", false, B0, 1000},      {" 9600", false, B0, 1000},
        {"", false, B0, 1000},           {std::nullopt, false, B0, 1000},
        {"230400", false, B0, 1000},
    };
    for (const row& r : rows) {
        serial_line_settings s = serial_line_settings_for(r.text);
        std::string label = r.text ? "[" + *r.text + "]" : "absent";
        EXPECT_EQ(s.ok, r.ok) << label;
        EXPECT_EQ(s.response_wait_us, r.wait_us) << label;
        // The speed counts only for a supported rate; the B0 in the refused rows is a filler that
        // isn't compared.
        if (r.ok) {
            EXPECT_EQ(s.speed, r.speed) << label;
        }
    }
}

// Fills the four line settings only. A test that opens the line must set serial_device as well.
void set_line(plc_config& p, const char* baud, const char* databits, const char* parity,
              const char* stopbits)
{
    p.baud_rate = baud;
    p.databits = databits;
    p.parity = parity;
    p.stopbits = stopbits;
}

TEST(BuildSerialTermios, FlagsSizeStopBitsAndParityExactly)
{
    struct row {
        const char* databits;
        const char* parity;
        const char* stopbits;
        tcflag_t cflag;  // without the speed bits
    };
    constexpr tcflag_t base = CREAD | HUPCL | CLOCAL;
    // The rows pin how loosely the settings are read. Data bits go by the leading number, so
    // "7bits" is 7, and a value outside 5 to 8 becomes 8. Only the exact texts "none" and "even"
    // are recognised as parity; other text, "Even" and the empty one included, means odd. One stop
    // bit needs the number 1, where a leading blank is allowed; "0" and "" give two.
    const row rows[] = {
        {"8", "none", "1", base | CS8},                    // 8N1
        {"7", "even", "2", base | CS7 | CSTOPB | PARENB},  // 7E2
        {"8", "odd", "1", base | CS8 | PARENB | PARODD},   // 8O1
        {"8", "ODD", "1", base | CS8 | PARENB | PARODD},
        {"8", "Even", "1", base | CS8 | PARENB | PARODD},
        {"8", "", "1", base | CS8 | PARENB | PARODD},
        {"5", "none", "1", base | CS5},
        {"6", "none", "1", base | CS6},
        {"9", "none", "1", base | CS8},
        {"", "none", "1", base | CS8},
        {"7bits", "none", "1", base | CS7},
        {"8", "none", "2", base | CS8 | CSTOPB},
        {"8", "none", "0", base | CS8 | CSTOPB},
        {"8", "none", "", base | CS8 | CSTOPB},
        {"8", "none", " 1", base | CS8},
    };
    termios current{};
    // Whatever the device held before: all of it but the control characters goes.
    current.c_iflag = ICRNL | IXON | IGNBRK;
    current.c_oflag = OPOST | ONLCR;
    current.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    // Size, parity and hardware flow control differ from what most rows expect, so a builder that
    // only added flags to the old ones would be caught.
    current.c_cflag = CS7 | PARENB | CRTSCTS;
    // Each slot gets a different value, so a control character copied to the wrong place can't
    // pass unnoticed.
    for (int i = 0; i < NCCS; ++i)
        current.c_cc[i] = static_cast<cc_t>(0x40 + i);
    for (const row& r : rows) {
        plc_config p;
        set_line(p, "19200", r.databits, r.parity, r.stopbits);
        serial_line_settings line = serial_line_settings_for(p.baud_rate);
        termios t = build_serial_termios(current, line, p);
        std::string label = std::string(r.databits) + "/" + r.parity + "/" + r.stopbits;
        EXPECT_EQ(t.c_iflag, 0u) << label;
        // OPOST is absent, and without it the terminal does no output processing, so the other
        // three flags have no effect on the bytes of a request.
        EXPECT_EQ(t.c_oflag, tcflag_t(ONLCR | OCRNL | ONOCR)) << label;
        EXPECT_EQ(t.c_lflag, tcflag_t(ECHOE | ECHOK | ECHOCTL | ECHOKE)) << label;
        // On Linux the speed is kept inside c_cflag too. It is masked out here and checked through
        // the cfget calls below.
        EXPECT_EQ(t.c_cflag & ~tcflag_t(CBAUD | CBAUDEX), r.cflag) << label;
        EXPECT_EQ(cfgetispeed(&t), speed_t(B19200)) << label;
        EXPECT_EQ(cfgetospeed(&t), speed_t(B19200)) << label;
        // With VMIN 1 and VTIME 0 a blocking read waits for at least one byte, with no timer to
        // end it.
        EXPECT_EQ(t.c_cc[VMIN], 1) << label;
        EXPECT_EQ(t.c_cc[VTIME], 0) << label;
        // Only the entries for VMIN and VTIME are set anew; these others must keep what the device
        // held before.
        for (int i : {VINTR, VQUIT, VERASE, VKILL, VEOF, VSTART, VSTOP})
            EXPECT_EQ(t.c_cc[i], current.c_cc[i]) << label << " cc " << i;
    }
}

// ---- open_serial_line: every failure ----

constexpr const char* USB_REFUSED =
    "FERROX: USB device path file refused (not a regular file of root's, writable by root "
    "alone, holding one adapter name), make sure the USB device is connected!\n";

// Stands in for /dev and the USB path file with a temporary directory, so that the tests can plant
// each kind of wrong node without touching a real port.
struct SerialFailures : ::testing::Test {
    std::string dir = make_temp_dir();
    std::string rs232 = dir + "/rs232";
    std::string rs485 = dir + "/rs485";
    std::string usb_file = dir + "/usbpath";
    serial_device_env env;
    void SetUp() override
    {
        // The environment stores bare pointers into the fixture's strings, so these must not be
        // changed or reassigned while a test runs.
        env.rs232_path = rs232.c_str();
        env.rs485_path = rs485.c_str();
        env.usb_path_file = usb_file.c_str();
        env.device_dir = dir.c_str();
        // Without a pause after opening, the many rows don't add up to a slow test.
        env.settle_pause_s = 0;
        clear_captured_log();
    }
    void TearDown() override
    {
        for (const char* f : {"/rs232", "/rs485", "/usbpath", "/ttyUSB0", "/fifo"})
            unlink((dir + f).c_str());
        rmdir(dir.c_str());
    }
};

TEST_F(SerialFailures, EachCaseFailsWithItsMessage)
{
    struct row {
        const char* what;
        const char* device;
        const char* baud;
        // An absent file and an empty one are different failures with different messages, hence
        // the optional and not just an empty string.
        std::optional<std::string> usb_file;  // absent: no file
        std::string message;
    };
    const std::string open_fail = "FERROX: unable to open serial device '";
    const std::string bad_rate =
        "FERROX: Unable to initiate serial device, baud rate not supported\n";
    const std::string bad_device = "FERROX: Unable to initiate serial devices - device unkown\n";
    const std::string usb_refused = USB_REFUSED;
    write_file(rs232, "not a terminal\n");              // a plain file where a port should be
    ASSERT_EQ(symlink("/dev/null", rs485.c_str()), 0);  // a character device, not a terminal
    write_file(dir + "/ttyUSB0", "plain file\n");
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    // For a usb name the message tells how far it got: refused as a name, or accepted and then not
    // openable. The name may have up to 15 characters, so ttyUSB123456789 is tried and
    // ttyUSB1234567890 is refused. One line end after it is dropped, but text behind that line end
    // refuses the file.
    const row rows[] = {
        {"unsupported rate", "rs232", "1200", std::nullopt, bad_rate},
        {"rate with a blank", "rs485", "9600 ", std::nullopt, bad_rate},
        {"device in capitals", "USB", "9600", std::nullopt, bad_device},
        {"unknown device", "rs422", "9600", std::nullopt, bad_device},
        {"no usb path file", "usb", "9600", std::nullopt,
         "USB device path not found, make sure the USB device is connected!\n"},
        {"empty usb path file", "usb", "9600", "",
         "USB device path empty, make sure the USB device is connected!\n"},
        {"regular file", "rs232", "9600", std::nullopt, open_fail + rs232 + "'"},
        {"character device, not a tty", "rs485", "9600", std::nullopt, open_fail + rs485 + "'"},
        {"usb name of a plain file", "usb", "9600", "ttyUSB0", open_fail + dir + "/ttyUSB0'"},
        {"usb name of a fifo", "usb", "9600", "fifo", usb_refused},
        {"usb name with a directory", "usb", "9600", "pts/0", usb_refused},
        {"usb name climbing out", "usb", "9600", "../tty", usb_refused},
        {"usb name of a built-in port", "usb", "9600", "ttyS0", usb_refused},
        {"usb name as long as portwatch records", "usb", "9600", "ttyUSB123456789\n",
         open_fail + dir + "/ttyUSB123456789'"},
        {"usb name of five digits", "usb", "9600", "ttyACM12345",
         open_fail + dir + "/ttyACM12345'"},
        {"usb name too long", "usb", "9600", "ttyUSB1234567890", usb_refused},
        {"usb name too long with a line end", "usb", "9600", "ttyUSB1234567890\n", usb_refused},
        {"usb name with more lines", "usb", "9600", "ttyUSB123456789\nx", usb_refused},
        {"usb name with trailing junk", "usb", "9600", "ttyUSB0 x", usb_refused},
        {"usb name with a line end", "usb", "9600", "ttyUSB0\n", open_fail + dir + "/ttyUSB0'"},
        {"usb name not present", "usb", "9600", "ttyUSB7", open_fail + dir + "/ttyUSB7'"},
    };
    for (const row& r : rows) {
        // Removes the previous row's file; otherwise a row without one would read what an earlier
        // row left.
        unlink(usb_file.c_str());
        if (r.usb_file)
            write_file(usb_file, *r.usb_file);
        // Needed in each round, since many rows share a message and an old entry would satisfy the
        // check.
        clear_captured_log();
        plc_config p;
        set_line(p, r.baud, "8", "none", "1");
        p.serial_device = r.device;
        EXPECT_FALSE(open_serial_line_in(p, env)) << r.what;
        EXPECT_TRUE(log_has(r.message)) << r.what << ": expected [" << r.message << "]";
    }
    std::ifstream still(rs232);
    std::string content((std::istreambuf_iterator<char>(still)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "not a terminal\n") << "a refused node must be left alone";
}

TEST_F(SerialFailures, UsbPathFileIsTrustedOnlyAsRootsOwnRegularFile)
{
    // What another user can leave at the path in /tmp: a FIFO (which would block a plain
    // open), a link to some other file, a file others may write, a file of their own.
    const std::string secret = dir + "/secret";
    // Begins like an adapter name and ends in a marker word. If the link were followed and its
    // text logged, the marker would show up in the captured lines.
    write_file(secret, "ttyUSB0-SECRET");
    struct row {
        const char* what;
        std::function<void()> plant;
    };
    const row rows[] = {
        {"fifo", [&] { ASSERT_EQ(mkfifo(usb_file.c_str(), 0600), 0); }},
        {"link", [&] { ASSERT_EQ(symlink(secret.c_str(), usb_file.c_str()), 0); }},
        {"writable by others",
         [&] {
             write_file(usb_file, "ttyUSB0");
             // The mode is set after the file exists because the umask would take the write bits
             // away from a mode given at creation.
             chmod(usb_file.c_str(), 0666);
         }},
        {"writable by the group",
         [&] {
             write_file(usb_file, "ttyUSB0");
             chmod(usb_file.c_str(), 0664);
         }},
        {"another user's",
         [&] {
             write_file(usb_file, "ttyUSB0");
             if (geteuid() == 0) {
                 ASSERT_EQ(chown(usb_file.c_str(), 65534, 65534), 0);
             }
         }},
    };
    for (const row& r : rows) {
        if (std::string(r.what) == "another user's" && geteuid() != 0)
            continue;  // only root can give a file away
        // Clears the path for the next plant. For the link this removes the link alone, so the
        // file it points to stays for the checks.
        unlink(usb_file.c_str());
        r.plant();
        clear_captured_log();
        plc_config p;
        set_line(p, "9600", "8", "none", "1");
        p.serial_device = "usb";
        EXPECT_FALSE(open_serial_line_in(p, env)) << r.what;
        EXPECT_TRUE(log_has(USB_REFUSED)) << r.what;
        for (const std::string& line : captured_log())
            EXPECT_EQ(line.find("SECRET"), std::string::npos) << r.what << ": " << line;
    }
    unlink(usb_file.c_str());
    // This name isn't on TearDown's list, and the directory can't be removed while the file is in
    // it.
    unlink(secret.c_str());
}

TEST_F(SerialFailures, AnUnsupportedRateStillSetsTheResponseWait)
{
    plc_config p;
    set_line(p, "1200", "8", "none", "1");
    p.serial_device = "rs232";
    // A value that is not in the table, so the 1000 found afterwards must have been written by the
    // failed call. The wait is thus stored even though the rate is refused.
    p.shared.serial_response_wait = 77;
    EXPECT_FALSE(open_serial_line_in(p, env));
    EXPECT_EQ(p.shared.serial_response_wait.load(), 1000);
}

// Checks the defaults of the environment and then that open_serial_line, which takes no
// environment, really uses them: the logged message has to name /dev/rs232.
TEST(SerialDevicePaths, TheDaemonUsesTheRoutersFixedPaths)
{
    serial_device_env env;
    EXPECT_STREQ(env.rs232_path, "/dev/rs232");
    EXPECT_STREQ(env.rs485_path, "/dev/rs485");
    EXPECT_STREQ(env.usb_path_file, "/tmp/USB_to_serial_dev_path");
    EXPECT_STREQ(env.device_dir, "/dev");
    struct stat st {};
    // With a real port present the open could succeed and change its settings. GTEST_SKIP leaves
    // the test at this point, after the path checks have run.
    if (stat("/dev/rs232", &st) == 0)
        GTEST_SKIP() << "this machine has a /dev/rs232";
    clear_captured_log();
    plc_config p;
    set_line(p, "9600", "8", "none", "1");
    p.serial_device = "rs232";
    EXPECT_FALSE(open_serial_line(p));
    EXPECT_TRUE(log_has("FERROX: unable to open serial device '/dev/rs232'"));
}

}  // namespace
