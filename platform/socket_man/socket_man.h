// Our stand-in for the router maker's socket library (libvlm_socket_man): connections to
// the router's local daemons and the one query exchange they all speak (see
// platform/cellq/README.md for the wire protocol).
#pragma once

#include <cstddef>

// A connection to the modem daemon, or -1 when it cannot be reached within the time-out.
int open_socket();
// Closes a handle of open_socket; a negative handle is ignored. Always 0.
int close_socket(int sock);

// A connected Unix stream socket to `path` (non-blocking connect bounded by the connect
// time-out, then left in blocking mode), or -1 with errno set (ETIMEDOUT when a listener
// kept its backlog full until the time-out).
int socket_man_connect(const char* path);

// The same for a Unix stream socket of the caller's: 0 once connected (its blocking mode
// as before), or -1 with errno set; the socket stays the caller's either way.
int socket_man_connect_socket(int sock, const char* path);

// Path of the modem or GPS daemon socket as used by open_socket and liblocq.
const char* socket_man_celld_path();
const char* socket_man_locd_path();

// True when the daemon at the other end of `sock` runs as root or as our own user.
bool socket_man_peer_trusted(int sock);

// One query on a connected socket: refused (-1) when the peer is not trusted (above);
// else sends `query` and a line end, reads "<status> <length>\n" and the <length> bytes
// of text. The text, cut to `answer_size` - 1 bytes,
// is stored NUL-terminated in `answer` (which may be null when answer_size is 0).
// Returns the daemon's status (0 is success), or -1 when the exchange failed: no
// connection, time-out, malformed header, refused length. After a failed exchange the
// socket is shut down, so a late answer can never be taken for the next query's.
int socket_man_query(int sock, const char* query, char* answer, std::size_t answer_size);

// Test hook: points both daemon paths elsewhere (null restores the fixed paths).
void socket_man_set_paths_for_tests(const char* celld_path, const char* locd_path);
