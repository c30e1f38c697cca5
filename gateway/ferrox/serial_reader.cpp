/*
 * Chooses how many bytes make a serial reply complete, then leaves the waiting and reading to the
 * shared bounded loop.
 */
#include "gateway/core/log.h"
#include "gateway/ferrox/ferrox.h"
#include "gateway/ferrox/serial_rounds.h"

namespace {

constexpr const char* READER_START = "read_plc_response start\n";  // both readers

// Reply length of a read request by operand type; 0 ends the loop after one read.
int expected_read_reply(int type_code)
{
    // 24 header bytes, one data byte, two checksum bytes and the footer make 28.
    if (type_code == FERROX_MB)
        return 28;
    if (type_code == FERROX_MI)
        return 29;
    if (type_code >= FERROX_ML)
        return 31;
    return 0;
}

}  // namespace

int read_plc_response(int fd, std::span<uint8_t, FERROX_REPLY_SIZE> reply, const plc_config& plc,
                      int type_code)
{
    FLOG(4, "%s", READER_START);
    // An expected length of 0 is already met after the first read, even if that read returned
    // nothing.
    return gather_serial_reply(fd, reply, plc, expected_read_reply(type_code), nullptr);
}

int read_plc_write_response(int fd, std::span<uint8_t, FERROX_REPLY_SIZE> reply,
                            const plc_config& plc)
{
    FLOG(4, "%s", READER_START);
    return gather_serial_reply(fd, reply, plc, FERROX_WRITE_REPLY_SIZE, nullptr);
}
