// open_serial_line on a real line: a socat pty pair made by the test. A pty forces
// CS8 and drops parity, so the attributes are checked twice: as handed to tcsetattr, and
// as the pty keeps them (speed, CSTOPB, the flag words, VMIN/VTIME).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "gateway/polling/transport.h"
#include "tests/support/log_capture.h"

namespace {

// What open_serial_line asked of the line, recorded on the way to tcsetattr.
struct applied_record {
    int calls = 0;
    // TCSANOW is 0 on Linux, so -1 keeps a record that was never filled apart from a real request.
    int actions = -1;
    termios tio{};
};
// At file scope because the hook takes no context argument. It has to be reset before each open
// whose calls are counted.
applied_record applied;

// Stands in for tcsetattr through env.apply_attributes. It copies the request first and then
// passes it on, so the pty really changes and can be read back.
int record_and_apply(int fd, int actions, const termios* tio)
{
    ++applied.calls;
    applied.actions = actions;
    applied.tio = *tio;
    return tcsetattr(fd, actions, tio);
}

// Each test gets its own socat process and temporary directory. The code under test opens end_a,
// and end_b plays the device at the far end.
struct SocatPair : ::testing::Test {
    std::string dir;
    std::string end_a, end_b;
    // Stays -1 until fork succeeds. TearDown signals only a positive pid, since kill(-1, ...)
    // would reach every process the user may signal.
    pid_t socat = -1;
    serial_device_env env;

    void SetUp() override
    {
        char tmpl[] = "/tmp/transport-pty-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The name matters for the "usb" device: the lookup accepts only ttyUSB or ttyACM plus
        // digits, then joins it to device_dir, which gives this same link.
        end_a = dir + "/ttyUSB0";
        end_b = dir + "/b";
        socat = fork();
        ASSERT_GE(socat, 0);
        if (socat == 0) {
            std::string a = "pty,raw,echo=0,link=" + end_a;
            std::string b = "pty,raw,echo=0,link=" + end_b;
            execlp("socat", "socat", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
            // Reached only if exec fails. _exit keeps the child from running the test program's
            // exit handlers or flushing its copied buffers.
            _exit(127);
        }
        struct stat st {};
        // socat makes the links some time after the fork, so poll for up to 100 x 50 ms, about 5
        // s.
        for (int i = 0; i < 100; ++i) {
            if (stat(end_a.c_str(), &st) == 0 && stat(end_b.c_str(), &st) == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(stat(end_a.c_str(), &st), 0) << "socat did not make the pty pair";
        ASSERT_TRUE(S_ISCHR(st.st_mode));
        // env borrows these pointers, so the fixture strings must not change after this point.
        env.rs232_path = end_a.c_str();
        env.rs485_path = end_a.c_str();
        // Only the path is set here. A test that uses "usb" writes the file itself.
        usb_file = dir + "/usbpath";
        env.usb_path_file = usb_file.c_str();
        env.device_dir = dir.c_str();
        env.apply_attributes = record_and_apply;
        env.settle_pause_s = 0;
        applied = applied_record{};
        clear_captured_log();
    }
    void TearDown() override
    {
        if (socat > 0) {
            kill(socat, SIGTERM);
            // Reap socat before removing the links, so that it is gone when rmdir needs an empty
            // directory.
            waitpid(socat, nullptr, 0);
        }
        unlink(usb_file.c_str());
        unlink(end_a.c_str());
        unlink(end_b.c_str());
        rmdir(dir.c_str());
    }
    std::string usb_file;
};

void set_line(plc_config& p, const char* device, const char* baud, const char* databits,
              const char* parity, const char* stopbits)
{
    p.serial_device = device;
    p.baud_rate = baud;
    p.databits = databits;
    p.parity = parity;
    p.stopbits = stopbits;
}

struct line_case {
    const char* what;
    const char* device;
    const char* baud;
    const char* databits;
    const char* parity;
    const char* stopbits;
    speed_t speed;
    int wait_us;
    tcflag_t cflag;  // as built, without the speed bits
};

constexpr tcflag_t base = CREAD | HUPCL | CLOCAL;
// The last row shows the fallback: "mark" is neither "none" nor "even", so it gets the same PARENB
// | PARODD as "odd".
const line_case line_cases[] = {
    {"8N1", "rs232", "9600", "8", "none", "1", B9600, 11000, base | CS8},
    {"7E2", "rs485", "19200", "7", "even", "2", B19200, 6000, base | CS7 | CSTOPB | PARENB},
    {"8O1", "usb", "115200", "8", "odd", "1", B115200, 1000, base | CS8 | PARENB | PARODD},
    {"7O2", "rs232", "2400", "7", "mark", "2", B2400, 45000, base | CS7 | CSTOPB | PARENB | PARODD},
};

TEST_F(SocatPair, AttributesAsAppliedAndAsThePtyKeepsThem)
{
    // The temporary stream closes at the end of the statement, so the name is on disk before the
    // lookup reads it.
    std::ofstream(usb_file) << "ttyUSB0";  // the adapter's kernel name, no line end
    for (const line_case& c : line_cases) {
        applied = applied_record{};
        plc_config p;
        set_line(p, c.device, c.baud, c.databits, c.parity, c.stopbits);
        unique_fd line = open_serial_line_in(p, env);
        ASSERT_TRUE(line) << c.what;
        const int fd = line.get();
        EXPECT_EQ(p.shared.serial_response_wait.load(), c.wait_us) << c.what;
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK) << c.what << ": stays non-blocking";

        ASSERT_EQ(applied.calls, 1) << c.what;
        EXPECT_EQ(applied.actions, TCSANOW) << c.what;
        const termios& t = applied.tio;
        EXPECT_EQ(t.c_iflag, 0u) << c.what;
        EXPECT_EQ(t.c_oflag, tcflag_t(ONLCR | OCRNL | ONOCR)) << c.what;
        EXPECT_EQ(t.c_lflag, tcflag_t(ECHOE | ECHOK | ECHOCTL | ECHOKE)) << c.what;
        // Linux keeps the speed inside c_cflag, so those bits are masked out here and checked
        // through cfgetispeed and cfgetospeed.
        EXPECT_EQ(t.c_cflag & ~tcflag_t(CBAUD | CBAUDEX), c.cflag) << c.what;
        EXPECT_EQ(cfgetispeed(&t), c.speed) << c.what;
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.what;
        EXPECT_EQ(t.c_cc[VMIN], 1) << c.what;
        EXPECT_EQ(t.c_cc[VTIME], 0) << c.what;

        termios kept{};
        ASSERT_EQ(tcgetattr(fd, &kept), 0) << c.what;
        EXPECT_EQ(cfgetospeed(&kept), c.speed) << c.what;
        EXPECT_EQ(cfgetispeed(&kept), c.speed) << c.what;
        EXPECT_EQ(kept.c_cflag & CSTOPB, c.cflag & CSTOPB) << c.what;
        EXPECT_EQ(kept.c_cflag & (CREAD | CLOCAL | HUPCL), base) << c.what;
        EXPECT_EQ(kept.c_iflag, 0u) << c.what;
        EXPECT_EQ(kept.c_oflag, tcflag_t(ONLCR | OCRNL | ONOCR)) << c.what;
        EXPECT_EQ(kept.c_lflag, tcflag_t(ECHOE | ECHOK | ECHOCTL | ECHOKE)) << c.what;
        EXPECT_EQ(kept.c_cc[VMIN], 1) << c.what;
        EXPECT_EQ(kept.c_cc[VTIME], 0) << c.what;
    }
}

TEST_F(SocatPair, TheOpenedLineCarriesBytesBothWays)
{
    std::ofstream(usb_file) << "ttyUSB0";
    plc_config p;
    set_line(p, "usb", "9600", "8", "none", "1");
    unique_fd line = open_serial_line_in(p, env);
    ASSERT_TRUE(line);
    const int fd = line.get();
    int peer = open(end_b.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(peer, 0);
    termios raw{};
    tcgetattr(peer, &raw);
    // The peer's own line settings could echo or translate bytes too. Raw mode there leaves the
    // opened line as the only thing tested.
    cfmakeraw(&raw);
    tcsetattr(peer, TCSANOW, &raw);

    // Holds LF, CR and NUL on purpose: ONLCR and OCRNL are set on the line and would rewrite the
    // line ends if OPOST were on.
    const unsigned char request[] = {0x2f, 0x5f, 0x0a, 0x0d, 0x00, 0xff};
    ASSERT_EQ(write(fd, request, sizeof request), static_cast<ssize_t>(sizeof request));
    unsigned char got[16] = {};
    size_t n = 0;
    for (int i = 0; i < 50 && n < sizeof request; ++i) {
        // The peer is opened without O_NONBLOCK, so this waits for data. A read may return only
        // part of the request, hence the running count.
        ssize_t r = read(peer, got + n, sizeof got - n);
        if (r > 0)
            n += static_cast<size_t>(r);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(n, sizeof request);
    // No output processing: line ends and NULs pass unchanged.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), n),
              std::string(reinterpret_cast<const char*>(request), sizeof request));

    ASSERT_EQ(write(peer, "\r\nok", 4), 4);
    char back[8] = {};
    size_t m = 0;
    // This side is non-blocking: an empty line gives -1 at once, and the loop retries for about 50
    // x 20 ms, 1 s.
    for (int i = 0; i < 50 && m < 4; ++i) {
        ssize_t r = read(fd, back + m, sizeof back - m);
        if (r > 0)
            m += static_cast<size_t>(r);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(std::string(back, m), "\r\nok") << "raw input: nothing translated";
    close(peer);
}

TEST_F(SocatPair, WaitsTheSettlePauseAfterSetUp)
{
    // Overrides the fixture's 0, which keeps the other tests fast.
    env.settle_pause_s = 1;
    plc_config p;
    set_line(p, "rs232", "9600", "8", "none", "1");
    auto t0 = std::chrono::steady_clock::now();
    unique_fd line = open_serial_line_in(p, env);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(line);
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    // The upper bound leaves room for a slow machine while still catching a pause taken several
    // times over.
    EXPECT_LT(took, std::chrono::milliseconds(3000));
}

}  // namespace
