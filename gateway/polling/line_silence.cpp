/*
 * Works out how long a serial line must stay silent between Modbus RTU frames and makes a sender
 * sleep until that time has passed. A descriptor's termios settings give a speed and character
 * size, which become durations in nanoseconds. Frame ends sit in one mutex-guarded map keyed by
 * line name, so an end noted by one thread delays the next sender on that line. A wait counts only
 * ends noted before it starts.
 */
#include "gateway/polling/line_silence.h"

#include <termios.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>

namespace {

constexpr int64_t NS_PER_S = 1000000000;
constexpr int64_t FAST_LINE_BAUD = 19200;          // above it the silence is fixed
constexpr int64_t FAST_LINE_SILENCE_NS = 1750000;  // 1.75 ms
constexpr int MIN_CHAR_BITS = 11;
constexpr int64_t FALLBACK_BAUD = 9600;

struct speed_row {
    speed_t code;
    int64_t baud;
};

// Termios speed codes need not equal the rates they name, hence a lookup.
constexpr std::array<speed_row, 9> speeds{{{B1200, 1200},
                                           {B2400, 2400},
                                           {B4800, 4800},
                                           {B9600, 9600},
                                           {B19200, 19200},
                                           {B38400, 38400},
                                           {B57600, 57600},
                                           {B115200, 115200},
                                           {B230400, 230400}}};

int data_bits_of(tcflag_t cflag)
{
    switch (cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

// The last frame end per line, shared by the pollers and writers of the line (they take
// turns under the line's lock, so this mutex is never contended for long).
std::mutex ends_mutex;
std::map<std::string, int64_t> frame_ends;

}  // namespace

int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * NS_PER_S + ts.tv_nsec;
}

rtu_line_timing rtu_line_timing_of(int64_t baud, int char_bits)
{
    if (baud <= 0)
        baud = FALLBACK_BAUD;
    const int64_t bits = std::max(char_bits, MIN_CHAR_BITS);
    rtu_line_timing t;
    // Adding the divisor less one rounds the division up, so no wait falls short by a fraction: 11
    // bits at 9600 baud give 1145834 ns a character and 4010417 ns of silence.
    t.char_ns = (bits * NS_PER_S + baud - 1) / baud;
    // 3.5 characters, rounded up.
    t.silence_ns = baud > FAST_LINE_BAUD ? FAST_LINE_SILENCE_NS
                                         : (7 * bits * NS_PER_S + 2 * baud - 1) / (2 * baud);
    return t;
}

rtu_line_timing rtu_line_timing_of(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return rtu_line_timing_of(FALLBACK_BAUD, MIN_CHAR_BITS);
    int64_t baud = FALLBACK_BAUD;
    const speed_t code = cfgetospeed(&tio);
    // A speed missing from the table leaves the 9600 fallback.
    for (const auto& s : speeds)
        if (s.code == code)
            baud = s.baud;
    // With 8N1 this is 1 + 8 + 0 + 1 = 10, which the other overload raises to 11.
    const int bits = 1 + data_bits_of(tio.c_cflag) + ((tio.c_cflag & PARENB) ? 1 : 0) +
                     ((tio.c_cflag & CSTOPB) ? 2 : 1);
    return rtu_line_timing_of(baud, bits);
}

void note_frame_end(const std::string& line, int64_t end_ns)
{
    std::lock_guard hold(ends_mutex);
    int64_t& end = frame_ends[line];
    // A new line starts at 0; an earlier end reported late cannot shorten the wait.
    end = std::max(end, end_ns);
}

void wait_for_silence(const std::string& line, int64_t silence_ns)
{
    int64_t until = 0;
    {
        // Held for the lookup only, so a sleeping sender does not block other lines.
        std::lock_guard hold(ends_mutex);
        auto it = frame_ends.find(line);
        if (it == frame_ends.end())
            return;  // nothing on the line yet
        until = it->second + silence_ns;
    }
    // The time left is recomputed on each pass, so a sleep cut short by a signal resumes for the
    // remainder.
    for (;;) {
        const int64_t left = until - monotonic_ns();
        if (left <= 0)
            return;
        timespec ts{static_cast<time_t>(left / NS_PER_S), static_cast<long>(left % NS_PER_S)};
        const int r = clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
        if (r != 0 && r != EINTR)
            return;
    }
}
