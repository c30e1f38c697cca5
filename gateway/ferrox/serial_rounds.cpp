#include "gateway/ferrox/serial_rounds.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "gateway/core/log.h"

void sleep_microseconds(int64_t us)
{
    if (us <= 0)
        return;
    timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void log_bytes(std::span<const uint8_t> bytes)
{
    for (uint8_t b : bytes)
        FLOG(4, " %d", b);
    FLOG(4, "\n\n");
}

int gather_serial_reply(int fd, std::span<uint8_t, FERROX_REPLY_SIZE> reply,
                        const plc_config& plc, int expected, const char* done_message)
{
    reply[0] = 0;
    sleep_microseconds(plc.serial_response_wait.load());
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
        sleep_microseconds(pause_us);
    }
    return static_cast<int>(total);
}
