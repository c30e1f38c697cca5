// Our stand-in for the router maker's modem control library (libcellq): queries to the
// modem daemon celld over a connection of open_socket (or any connected socket to
// "/tmp/celld.sock"). Wire protocol: platform/cellq/README.md.
#pragma once

#include <cstddef>

inline constexpr std::size_t CELLQ_ANSWER_SIZE = 129;  // answer buffers of the text queries
inline constexpr std::size_t CELLQ_LOC_SIZE = 32;      // each locator buffer

// The router's modem; only passed back to the queries.
struct cellq_modem {
    int index;
};

// The handle of the router's modem (never null).
cellq_modem* get_modem();

// Text queries: `answer` refers to the caller's buffer of at least CELLQ_ANSWER_SIZE
// bytes, which receives the daemon's text NUL-terminated (cut to CELLQ_ANSWER_SIZE - 1).
// Return 0 on success; anything else is failure, the buffer then holding the daemon's
// error text (or nothing).
int cellq_get_signal_quality(int sock, cellq_modem* modem, char** answer);
int cellq_get_conntype(int sock, cellq_modem* modem, char** answer);
// `source` selects the modem's clock; 2 is the operator's network time, answered as
// "%Y-%m-%d %H:%M:%S".
int cellq_get_modem_time(int sock, cellq_modem* modem, int source, char** answer);

// The modem's built-in locator: fills `lon` and `lat` (CELLQ_LOC_SIZE bytes each) with
// the position as texts, leaving a buffer empty when the daemon gave no such value.
// `flags` is reserved and passed as 0. Returns 0 on success.
int cellq_get_quec_loc(int sock, cellq_modem* modem, char* lon, char* lat, int flags);
