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
    uint64_t seq = 0;      // arrival order over all PLCs: the backlog goes oldest first
    bool spooled = false;  // already in the PLC's spool file
    int mid = 0;           // the library's message id while in flight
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

// ---- Spool records: 4-byte length, 4-byte CRC-32 of the payload (both little endian),
// then the payload ----
uint32_t crc32_of(std::string_view bytes);
std::string spool_record(std::string_view payload);
struct spool_contents {
    std::vector<std::string> payloads;
    size_t good_bytes = 0;  // the records that check out, from the start
    size_t tail_bytes = 0;  // what follows them: torn or damaged, ignored
};
// Reads records from the start until one is cut short, longer than max_record or fails its
// checksum; the rest is the tail.
spool_contents parse_spool(std::string_view bytes, size_t max_record);
// A file name for a PLC's spool from its serial number: letters, digits, "-", "_" and "."
// stay, every other byte becomes "_".
std::string spool_file_name(std::string_view serial);
