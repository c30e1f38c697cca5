// The pieces the four backends share: sending, draining and reading once, the serial retry
// loop, the record dumps and the entry values. Internal to gateway/polling.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "gateway/polling/backend.h"
#include "gateway/polling/serial_line.h"
#include "gateway/records/records.h"

// Where a request went, for the line that logs how much of it went out.
enum class sent_to { socket, serial, serial_long_write };
// Writes the whole request and logs how much went out.
long send_request(int fd, std::span<const uint8_t> req, sent_to where);
// The exchange got no valid reply (threshold 2).
void log_tcp_reply_invalid();
void log_serial_reply_invalid();
// One receive into `reply`, logged.
long read_socket_once(int sock, std::span<uint8_t> reply);
// Drops what waits unread on a connected socket, without blocking (a late reply to an
// earlier request); returns the number of bytes dropped. Skipped, with no system call, when
// the last exchange of this thread on `sock` was noted quiet.
int drain_socket(int sock);
// Records how an exchange on `sock` ended: quiet when its reply was one whole valid frame
// and the receive that completed it had room left (so it took all that was queued), or
// when a look at the socket just now found nothing queued.
void note_exchange_end(int sock, bool quiet);

// The reply timing of the PLC's line as it was last set up.
serial_timing timing_of(const plc_config& plc);

// The serial exchanges, each with its own log lines.
enum class serial_job {
    ferrox,             // a ferrox read or write
    modbus_tag,         // a Modbus RTU tag read
    modbus_alert,       // a Modbus RTU alert read
    modbus_write,       // a Modbus RTU write of one register or coil
    modbus_long_write,  // a Modbus RTU write of two registers or coils
};

// One serial request sent up to poll_retry times: the line flushed before each attempt
// (a late reply must not pass for this request's) and settled after each failed one (a
// reply still on its way belongs to that attempt). Each attempt reads one reply into
// `reply` and `valid` judges it. Returns the length of the first valid reply, or -1.
struct serial_attempts {
    serial_job job = serial_job::ferrox;
    int expected = 0;        // reply bytes the reader waits for
    bool log_reply = false;  // dump each reply's bytes (4)
    bool (*valid)(std::span<const uint8_t> reply, long length, int arg) = nullptr;
    int valid_arg = 0;
    long* longest = nullptr;  // when set: the longest reply any attempt read
    long* last = nullptr;     // when set: the length of the last attempt's reply
    // Modbus RTU: each request waits for the line's 3.5-character silence after the last
    // frame on it (line_silence.h).
    bool frame_silence = false;
    // Reads one reply; gather_serial_reply with `expected` when null.
    int (*gather)(int fd, std::span<uint8_t> reply, const serial_timing& timing,
                  int expected) = nullptr;
};
long serial_exchange(const plc_config& plc, int fd, std::span<const uint8_t> req,
                     std::span<uint8_t> reply, const serial_attempts& how);

// Log dumps of a record (verbosity above 4); a null record writes nothing.
void dump_tag(const tag_config* tag);
void dump_alert(const alert_config* alert);

// The path of the PLC's line lock file; empty (no lock file) when the PLC names no device.
std::string lock_path_of(const plc_config& plc);

// The opening and closing of the ways, shared by the TCP kinds and by the serial kinds.
bool open_tcp_way(const plc_config& plc, plc_way& way);
void close_tcp_way(plc_way& way);
bool open_serial_way(const plc_config& plc, plc_way& way);
void close_serial_way(plc_way& way);

// The outcome of a write exchange, logged (threshold 0 when it failed) and returned.
bool write_outcome(const plc_config& plc, int index, bool confirmed);

// Why the calling thread's write exchange was not confirmed, for the write's result: the
// backends note it where they give up ("timeout", "bad reply", "crc", "exception 03" as a
// read's failure says it; "register changed", "no request form"), the tag writer takes it
// after the exchange. Per thread: only a tag writer writes, each on its own thread.
void note_write_failure(const char* reason);
void note_write_failure(const tag_value& failed);
// The reason noted since the last take ("" when none), and forgets it.
std::array<char, 24> take_write_failure();
