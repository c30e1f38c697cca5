#include "gateway/ferrox/serial_rounds.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "gateway/core/log.h"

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

void log_bytes(std::span<const uint8_t> bytes)
{
    for (uint8_t b : bytes)
        FLOG(4, " %d", b);
    FLOG(4, "\n\n");
}

int gather_serial_reply(int fd, std::span<uint8_t, FERROX_REPLY_SIZE> reply, const plc_config& plc,
                        int expected, const char* done_message)
{
    reply[0] = 0;
    // Without a known length every wait runs its full time, as the reply's end is unknown.
    const std::size_t goal =
        expected > 0 ? std::min(static_cast<std::size_t>(expected), reply.size()) : reply.size();
    const int64_t byte_ns = byte_time_ns(fd);
    wait_for_bytes(fd, static_cast<int>(goal), plc.shared.serial_response_wait.load(), byte_ns);
    // A negative time-out must not become a huge unsigned pause; it means no pause.
    const int64_t pause_us = plc.timeout > 0 ? int64_t{plc.timeout} * SERIAL_PAUSE_US_PER_S : 0;
    std::size_t total = 0;
    for (int round = 0; round < SERIAL_READ_ROUNDS; ++round) {
        const ssize_t n = ::read(fd, reply.data() + total, reply.size() - total);
        FLOG(4, "read [%d]\n", static_cast<int>(n));
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            FLOG(4, "response_data data read:%d, data_count_total:%d\n", static_cast<int>(n),
                 static_cast<int>(total));
            log_bytes(reply.first(total));
        }
        if (total >= static_cast<std::size_t>(expected < 0 ? 0 : expected) ||
            total == reply.size()) {
            if (done_message)
                FLOG(4, "%s", done_message);
            break;
        }
        FLOG(4, "sleeping %u ms before next read\n",
             static_cast<unsigned>(int64_t{plc.timeout} * 100));
        wait_for_bytes(fd, static_cast<int>(goal - total), pause_us, byte_ns);
    }
    return static_cast<int>(total);
}
