// One backend per PLC protocol and transport: how the way to the PLC opens and closes, one
// tag exchange and one alert exchange with their retries and one write exchange. The poll
// loop (poll_loop.cpp) and the tag writer (tag_writes.cpp) are written once over this
// table; the four tables are the only place the protocol x transport matrix is spelt out.
// The log lines that differ by kind are picked by the table's kind (poller_log.h).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "gateway/modbus/blocks.h"
#include "gateway/polling/serial_line.h"
#include "gateway/polling/transport.h"
#include "gateway/records/records.h"
#include "platform/fd/unique_fd.h"
#include "platform/text_number/text_number.h"

// The JSON value of a tag's entry, or nothing when the item gave no value (no or invalid
// reply, an operand type or data format without a decoding, a NaN or infinity). Without a
// value, `failure` says why when an exchange with the PLC failed: "timeout", "bad reply",
// "crc" or "exception 02" (the Modbus exception code in hex); empty otherwise.
struct tag_value {
    std::optional<std::string> json;
    std::array<char, 16> failure{};

    tag_value() = default;
    tag_value(std::nullopt_t) {}
    tag_value(std::string value) : json(std::move(value)) {}
    tag_value(std::optional<std::string> value) : json(std::move(value)) {}
    tag_value(const char* value) : json(value) {}
    explicit operator bool() const { return json.has_value(); }
    bool has_value() const { return json.has_value(); }
    const std::string& operator*() const { return *json; }
    bool operator==(const std::optional<std::string>& other) const { return json == other; }
    bool failed() const { return failure[0] != '\0'; }
};
// No value, for `reason` (a text of at most 15 characters).
tag_value tag_failure(const char* reason);
// No value: the PLC answered with exception `code`.
tag_value tag_exception(int code);
// An alert's state bit (0 or 1), or nothing when the reply was missing or invalid or the
// alert's data_type carries no state bit.
using alert_bit = std::optional<int>;

// What one exchange may change beside its reply: only the poller's thread uses it.
struct exchange_state {
    std::array<uint16_t, MAX_TAGS> transaction_ids{};  // Modbus TCP: advanced before each request
    // Modbus TCP: one id running across cycles, for blocks and a kept connection's requests.
    uint16_t running_transaction = 0;
    modbus_cut_list block_cuts;  // the block splits the PLC asked for, kept until restart
    // An exchange of this cycle got no, an invalid or a stale reply: a kept connection is
    // not trusted with the next cycle.
    bool way_doubtful = false;
    // How the read exchanges of the current cycle went, for the PLC's health.
    int valid_replies = 0;
    int failed_exchanges = 0;
    health_error last_error = health_error::none;
};

// Notes one read exchange's outcome: `length` is what came back (<= 0: nothing), `valid`
// whether it was a valid reply to the request.
void note_reply(exchange_state& st, long length, bool valid);
// No value after a failed exchange, by what note_reply booked: "timeout" when nothing came,
// else "bad reply".
tag_value exchange_failure(const exchange_state& st);

// An open way to a PLC: the TCP connection, or the borrowed serial descriptor with the
// line's lock held. Closing (or dropping) it closes the socket or removes the lock.
struct plc_way {
    unique_fd socket;
    std::optional<line_lock> lock;
    int fd = -1;          // what the exchanges read and write
    connect_watch watch;  // TCP: told of each failed attempt while the connection is made
    lock_watch busy;      // serial: told while the line's lock is held elsewhere
    std::unique_lock<std::mutex> kept;  // Modbus TCP, tcp_keep_open: the kept connection held
};

// The protocol and transport of a PLC.
enum class plc_kind { ferrox_tcp, ferrox_serial, modbus_tcp, modbus_rtu };

struct cycle_reads;  // gateway/polling/modbus_blocks.h

struct backend {
    const char* name = "";  // "ferrox TCP", "ferrox serial", "Modbus TCP", "Modbus RTU"
    plc_kind kind = plc_kind::ferrox_tcp;
    // Opens the way: false when a TCP connection was not made (a serial line waits for
    // its lock instead).
    bool (*open)(const plc_config& plc, plc_way& way) = nullptr;
    void (*close)(plc_way& way) = nullptr;
    tag_value (*read_tag)(const plc_config& plc, exchange_state& st, int fd, int index) = nullptr;
    alert_bit (*read_alert)(const plc_config& plc, exchange_state& st, int fd, int index) = nullptr;
    // Writes the cloud's value text to a tag; true only when the PLC confirmed it with a
    // valid reply.
    bool (*write_tag)(const plc_config& plc, int fd, int index, const char* value) = nullptr;
    // What a value written to the tag must fit.
    number_kind (*write_kind)(const plc_config& plc, const tag_config& tag) = nullptr;
    // Modbus kinds: reads the cycle's due tags and alerts in blocks (read_blocks) into
    // `reads`, before the passes; null for the kinds that read one item per request.
    void (*read_blocks)(const plc_config& plc, exchange_state& st, int fd,
                        cycle_reads& reads) = nullptr;
};

// The serial kinds share a line with other pollers and writers and keep their own schedule.
constexpr bool is_serial(const backend& b)
{
    return b.kind == plc_kind::ferrox_serial || b.kind == plc_kind::modbus_rtu;
}
constexpr bool is_modbus(const backend& b)
{
    return b.kind == plc_kind::modbus_tcp || b.kind == plc_kind::modbus_rtu;
}

extern const backend ferrox_tcp_backend;
extern const backend ferrox_serial_backend;
extern const backend modbus_tcp_backend;
extern const backend modbus_rtu_backend;

// The backend a PLC's communication_method ("tcp_ip", "serial") and plc_model
// ("modbus_slave" or a ferrox model) call for; null for any other method.
const backend* backend_for(const plc_config& plc);
