// Each PLC's store of telemetry the broker has not confirmed yet, and its spool on flash.
// The stores belong to the cloud link: pollers only append (send_data_to_orbhub), the
// network thread publishes, confirms and re-queues. All of it under store_mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

struct stored_payload {
    std::string text;
    uint64_t seq = 0;       // arrival order over all PLCs: the backlog goes oldest first
    bool spooled = false;   // the spool has handled it (in the PLC's file, or too big for it)
    int mid = 0;            // the library's message id while in flight
    int64_t spool_at = -1;  // where its record starts in the spool file; -1: not in the file
    int64_t seen_ms = 0;    // when the spool first saw it (0: not yet): its first try's start
    bool at_once = false;   // a GET_DATA answer: never held back for a batch
};

struct plc_store {
    std::deque<stored_payload> waiting;    // not published on this connection, oldest first
    std::deque<stored_payload> in_flight;  // published, not yet confirmed, oldest first
    size_t bytes = 0;                      // payload bytes of both
    int64_t dropped = 0;                   // payloads dropped in the current episode
    uint64_t stored_total = 0;             // payloads ever appended
    uint64_t dropped_total = 0;            // ... dropped because the store was full
    uint64_t sent_total = 0;               // ... confirmed (QoS 0: written out)
};

// Appends a payload; while the store is over limit_bytes the oldest waiting payloads go
// first (in-flight ones are on the wire already). Returns how many were dropped.
int store_push(plc_store& s, stored_payload p, size_t limit_bytes);
// The oldest waiting payload, moved to the in-flight list with its message id.
void store_take(plc_store& s, int mid);
// A confirmed message id leaves the store; false when it is not one of this store's.
bool store_confirm(plc_store& s, int mid);
// After a lost connection the unconfirmed payloads go back in front, in their order, to be
// sent again unchanged.
void store_requeue(plc_store& s);
// Every payload of the store, oldest first (in flight before waiting).
std::vector<std::string> store_contents(const plc_store& s);

// ---- Spool files: a header naming the PLC, then records. The header:
//   "FXSP", version 2 (4 bytes LE), the confirmed-up-to mark (8 bytes LE: where the first
//   record not yet confirmed starts), CRC-32 of the mark (4), the serial number's length (4)
//   and bytes, CRC-32 of those length and serial bytes (4).
// Each record: 4-byte length, 4-byte CRC-32 of the payload (both little endian), then the
// payload. Files of the first format hold records only. ----
uint32_t crc32_of(std::string_view bytes);
std::string spool_record(std::string_view payload);

inline constexpr size_t spool_mark_at = 8;  // the mark and its CRC: 12 bytes from here
inline constexpr size_t spool_max_serial = 1024;
std::string spool_header(std::string_view serial, uint64_t mark);
std::string spool_mark_bytes(uint64_t mark);  // the 12 bytes at spool_mark_at
size_t spool_header_size(std::string_view serial);
// True when the bytes start with this format's magic (a first-format file never does: its
// first length would be over a gigabyte).
bool spool_has_header(std::string_view bytes);
struct spool_header_fields {
    bool ok = false;       // magic, version, serial length and its CRC check out
    bool mark_ok = false;  // the mark's CRC checks out
    std::string serial;
    uint64_t mark = 0;
    size_t size = 0;  // where the records start
};
spool_header_fields parse_spool_header(std::string_view bytes);

struct spool_contents {
    std::vector<std::string> payloads;
    std::vector<size_t> offsets;  // where each payload's record starts in the bytes
    size_t skipped = 0;           // bytes in no valid record: damage, or a torn end
    size_t skips = 0;             // runs of such bytes
};
// Reads records from `from` on. A record cut short, with a length of 0 or over max_record or
// a wrong checksum costs itself only: the reading goes on byte by byte to the next place
// where a whole record checks out.
spool_contents parse_spool(std::string_view bytes, size_t max_record, size_t from = 0);

// The spool file name of a serial number, one-to-one: letters, digits and "-" stay, every
// other byte becomes "%XX" (hex); a name that would be over 200 bytes is "%%" and the hex of
// every byte instead. Then ".spool".
std::string spool_file_name(std::string_view serial);
// The first format's name: letters, digits, "-", "_" and "." stay, every other byte became
// "_" (so that several serial numbers could share one).
std::string old_spool_file_name(std::string_view serial);
