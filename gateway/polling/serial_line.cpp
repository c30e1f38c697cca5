#include "gateway/polling/serial_line.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "gateway/polling/defaults.h"
#include "gateway/polling/lock_file.h"
#include "platform/log/log.h"

namespace {

using steady = std::chrono::steady_clock;

struct line_speed {
    speed_t code;
    int64_t baud;
};

constexpr std::array<line_speed, 9> line_speeds{{{B1200, 1200},
                                                 {B2400, 2400},
                                                 {B4800, 4800},
                                                 {B9600, 9600},
                                                 {B19200, 19200},
                                                 {B38400, 38400},
                                                 {B57600, 57600},
                                                 {B115200, 115200},
                                                 {B230400, 230400}}};

// Time one byte takes on the line (start, 8 data, stop bits); 1 ms when the speed is unknown.
int64_t byte_time_ns(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        const speed_t code = cfgetispeed(&tio);
        for (const auto& s : line_speeds)
            if (s.code == code)
                return SERIAL_BITS_PER_BYTE * 1000000000 / s.baud;
    }
    return 1000000;
}

timespec to_timespec(int64_t ns)
{
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void sleep_nanoseconds(int64_t ns)
{
    if (ns <= 0)
        return;
    timespec left = to_timespec(ns);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int64_t ns_until(steady::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - steady::now()).count();
}

// Waits at most `us` microseconds (nothing when <= 0), returning as soon as `want` bytes are
// queued on `fd`; sleeps in poll or for the wire time (`byte_ns` each) of the missing bytes,
// never spins.
void wait_for_bytes(int fd, int want, int64_t us, int64_t byte_ns)
{
    if (us <= 0)
        return;
    const auto deadline = steady::now() + std::chrono::microseconds(us);
    for (int wakeup = 0; wakeup < SERIAL_WAIT_WAKEUPS; ++wakeup) {
        const int64_t left = ns_until(deadline);
        if (left <= 0)
            return;
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) != 0)
            break;  // the queue cannot be seen: keep the whole pause
        if (queued >= want)
            return;
        if (queued > 0) {
            // Part of the reply is in: the rest cannot be there before its wire time.
            const int64_t rest = std::max<int64_t>((want - queued) * byte_ns, SERIAL_MIN_SLICE_NS);
            sleep_nanoseconds(std::min(left, rest));
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        const timespec limit = to_timespec(left);
        const int r = ppoll(&p, 1, &limit, nullptr);
        if (r > 0 && (p.revents & ~POLLIN) != 0)
            break;  // hang-up or error: poll would not wait again, so the pause does
    }
    sleep_nanoseconds(ns_until(deadline));
}

}  // namespace

int gather_serial_reply(int fd, std::span<uint8_t> reply, const serial_timing& timing, int expected,
                        bool log_done)
{
    if (reply.empty())
        return 0;
    reply[0] = 0;
    // Without a known length every wait runs its full time, as the reply's end is unknown.
    const std::size_t goal =
        expected > 0 ? std::min(static_cast<std::size_t>(expected), reply.size()) : reply.size();
    const int64_t byte_ns = byte_time_ns(fd);
    wait_for_bytes(fd, static_cast<int>(goal), timing.response_wait_us, byte_ns);
    // A negative time-out must not become a huge unsigned pause; it means no pause.
    const int64_t pause_us =
        timing.timeout_s > 0 ? int64_t{timing.timeout_s} * SERIAL_PAUSE_US_PER_S : 0;
    std::size_t total = 0;
    for (int round = 0; round < SERIAL_READ_ROUNDS; ++round) {
        const ssize_t n = ::read(fd, reply.data() + total, reply.size() - total);
        FLOG(4, "read [%d]\n", static_cast<int>(n));
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            FLOG(4, "response_data data read:%d, data_count_total:%d\n", static_cast<int>(n),
                 static_cast<int>(total));
            flog_bytes(4, reply.first(total));
        }
        if (total >= static_cast<std::size_t>(expected < 0 ? 0 : expected) ||
            total == reply.size()) {
            if (log_done)
                FLOG(4, "All expected data read successfully\n");
            break;
        }
        FLOG(4, "sleeping %u ms before next read\n",
             static_cast<unsigned>(int64_t{timing.timeout_s} * 100));
        wait_for_bytes(fd, static_cast<int>(goal - total), pause_us, byte_ns);
    }
    return static_cast<int>(total);
}

// ---- Line hygiene ----

int flush_serial_input(int fd)
{
    tcflush(fd, TCIFLUSH);
    // A pty (and some USB adapters) may still hand out bytes that were queued before the
    // flush: drain them too. The descriptor is non-blocking.
    int dropped = 0;
    std::array<uint8_t, 128> junk{};
    for (int i = 0; i < SERIAL_FLUSH_READS; ++i) {
        long n = read(fd, junk.data(), junk.size());
        if (n <= 0)
            break;
        dropped += static_cast<int>(n);
    }
    if (dropped > 0)
        FLOG(2, "dropped %d stale bytes from the serial line\n", dropped);
    return dropped;
}

int settle_serial_line(int fd)
{
    const auto until = steady::now() + std::chrono::milliseconds(LINE_SETTLE_LIMIT_MS);
    int dropped = 0;
    std::array<uint8_t, 128> junk{};
    while (steady::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, LINE_QUIET_MS) <= 0)
            break;  // quiet for long enough
        long n = read(fd, junk.data(), junk.size());
        if (n <= 0)
            break;  // nothing readable after all, or the line is gone
        dropped += static_cast<int>(n);
    }
    if (dropped > 0)
        FLOG(2, "dropped %d late bytes from the serial line\n", dropped);
    return dropped;
}

// ---- The line's lock ----

namespace {

// One mutex per line, for the pollers and writers of this process: they take turns on it
// without polling, and no other user can come between them.
std::mutex& line_mutex(const std::string& path)
{
    static std::mutex table_mutex;  // guards the table; lines are never removed
    static std::map<std::string, std::unique_ptr<std::mutex>> table;
    std::lock_guard hold(table_mutex);
    auto& m = table[path];
    if (!m)
        m = std::make_unique<std::mutex>();
    return *m;
}

// A lock file the gateway may honour: root's own regular file. Anything else at the path
// was left by another user to stop the line, and goes.
bool removed_foreign_lock(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return false;  // gone meanwhile: try again at once
    if (S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()))
        return false;
    if (unlink(path.c_str()) != 0)
        return false;
    FLOG(0, "FERROX: lock file %s was not root's own, removed\n", path.c_str());
    return true;
}

}  // namespace

line_lock::line_lock(std::string lock_path, lock_taker who, const lock_watch* watch)
    : path(std::move(lock_path))
{
    if (path.empty())
        return;  // a line without a device name has no lock file
    held = std::unique_lock(line_mutex(path));
    // The file is still made for programs outside the gateway that honour it.
    const auto start = steady::now();
    auto next_report = start + std::chrono::seconds(LOCK_WAIT_REPORT_S);
    auto next_note = start + std::chrono::seconds(LOCK_BUSY_NOTE_S);
    while (create_lockfile(path.c_str()) != 1) {
        if (removed_foreign_lock(path))
            continue;
        if (who == lock_taker::poller)
            FLOG(4, "Serial device busy, going to try later\n");
        else
            FLOG(4, "Serial device busy, going to retry\n");
        if (steady::now() >= next_report) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::seconds>(steady::now() - start).count();
            FLOG_WARN(0, "FERROX: serial line lock %s held elsewhere for %d s, still waiting\n",
                      path.c_str(), static_cast<int>(waited));
            next_report += std::chrono::seconds(LOCK_WAIT_REPEAT_S);
        }
        if (watch && watch->busy && steady::now() >= next_note) {
            watch->busy(watch->context);
            next_note += std::chrono::seconds(LOCK_BUSY_NOTE_S);
        }
        usleep(LOCK_POLL_PAUSE_MS * 1000);
    }
    FLOG(4, "Serial device is free, lockfile acquired\n");
}

line_lock::~line_lock()
{
    if (!path.empty())
        remove_lockfile(path.c_str());
}
