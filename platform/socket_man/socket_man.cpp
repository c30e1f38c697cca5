/*
 * Connects to Unix stream sockets and runs query exchanges on them, with the waits bounded by
 * steady-clock deadlines. A query goes out as one line; the reply's header is read and checked
 * before its text goes into the caller's buffer. One connection can carry several queries as long
 * as the exchanges succeed; a failed one shuts the socket down, but closing it stays with the
 * caller. The path overrides are globals without a lock, so set them before other threads connect.
 */
#include "platform/socket_man/socket_man.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/socket_man/socket_man_defaults.h"

namespace {

namespace d = socket_man_defaults;
using steady = std::chrono::steady_clock;

// Empty means the fixed path applies. The path getters return pointers into these strings, so
// setting them anew can invalidate an earlier result.
std::string celld_override;
std::string locd_override;

int ms_left(steady::time_point deadline)
{
    // Clamped at 0 because poll takes a negative time-out as "wait for ever"; a passed deadline
    // thus becomes a single look without waiting.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on sock until the deadline; false on time-out or error.
bool wait_for(int sock, short events, steady::time_point deadline)
{
    for (;;) {
        pollfd p{sock, events, 0};
        // The time left is worked out anew on each round, so signals that interrupt poll cannot
        // stretch the wait. A result above 0 may also mean an error or hang-up, which the caller's
        // next send or recv reports.
        int rc = poll(&p, 1, ms_left(deadline));
        if (rc > 0)
            return true;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

bool send_all(int sock, const char* data, std::size_t len, steady::time_point deadline)
{
    while (len > 0) {
        if (!wait_for(sock, POLLOUT, deadline))
            return false;
        // MSG_DONTWAIT is needed because the socket itself is in blocking mode: a send larger than
        // the free buffer space would otherwise block past the deadline. MSG_NOSIGNAL turns a
        // closed peer into an error instead of a SIGPIPE that ends the process.
        ssize_t n = send(sock, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to len bytes (at least one); 0 on end of stream, time-out or error.
std::size_t recv_some(int sock, char* buf, std::size_t len, steady::time_point deadline)
{
    for (;;) {
        if (!wait_for(sock, POLLIN, deadline))
            return 0;
        ssize_t n = recv(sock, buf, len, MSG_DONTWAIT);
        if (n > 0)
            return static_cast<std::size_t>(n);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return 0;
    }
}

// Byte by byte, so nothing of the text that follows is taken with the header line.
bool read_header(int sock, char (&line)[d::max_header_len + 1], steady::time_point deadline)
{
    // The line end must be among the first 32 bytes; without it the header is given up, however
    // much more is waiting.
    for (std::size_t used = 0; used < d::max_header_len; ++used) {
        if (recv_some(sock, &line[used], 1, deadline) != 1)
            return false;
        if (line[used] == '\n') {
            line[used] = '\0';
            return true;
        }
    }
    return false;
}

bool is_digits(const char* s, const char* end)
{
    // An empty run is not a number, so headers such as "- 5" or "0 " are refused.
    if (s == end)
        return false;
    for (; s != end; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// "<status> <length>": status an integer, length plain digits; anything else is garbage.
bool parse_header(const char* line, int* status, std::size_t* length)
{
    const char* space = std::strchr(line, ' ');
    if (!space)
        return false;
    const char* digits = (*line == '-') ? line + 1 : line;
    const char* end = line + std::strlen(line);
    // The length must be digits right up to the end of the line, so a second space or trailing
    // text fails here as well.
    if (!is_digits(digits, space) || !is_digits(space + 1, end))
        return false;
    // At most 6 status digits and 9 length digits, so 999999 and 999999999 are the largest values
    // and the conversions below cannot overflow.
    if (space - digits > 6 || end - (space + 1) > 9)
        return false;
    *status = std::atoi(line);
    *length = std::strtoul(space + 1, nullptr, 10);
    return true;
}

bool read_text(int sock, std::size_t length, char* answer, std::size_t answer_size,
               steady::time_point deadline)
{
    // Text beyond the buffer is still read, into scratch, so that the next query on this
    // connection starts at a header. With length 200 and answer_size 16, keep is 15: 15 bytes are
    // stored and 185 dropped.
    std::size_t keep = answer_size > 0 ? answer_size - 1 : 0;
    std::size_t got = 0;
    char scratch[256];
    while (got < length) {
        std::size_t want = length - got;
        char* into = scratch;
        if (got < keep) {
            into = answer + got;
            want = std::min(want, keep - got);
        } else {
            want = std::min(want, sizeof scratch);
        }
        std::size_t n = recv_some(sock, into, want, deadline);
        if (n == 0)
            return false;
        got += n;
    }
    if (answer_size > 0)
        answer[std::min(length, keep)] = '\0';
    return true;
}

int fail_exchange(int sock, char* answer, std::size_t answer_size)
{
    // Wipes text that read_text may have stored before it failed, so no partial answer is left
    // behind.
    if (answer_size > 0)
        answer[0] = '\0';
    shutdown(sock, SHUT_RDWR);
    return -1;
}

}  // namespace

const char* socket_man_celld_path()
{
    return celld_override.empty() ? d::celld_socket_path : celld_override.c_str();
}

const char* socket_man_locd_path()
{
    return locd_override.empty() ? d::locd_socket_path : locd_override.c_str();
}

void socket_man_set_paths_for_tests(const char* celld_path, const char* locd_path)
{
    celld_override = celld_path ? celld_path : "";
    locd_override = locd_path ? locd_path : "";
}

int socket_man_connect_socket(int sock, const char* path)
{
    sockaddr_un addr{};
    // A path as long as sun_path is refused too, since strcpy also writes the NUL.
    if (sock < 0 || !path || std::strlen(path) >= sizeof addr.sun_path) {
        errno = EINVAL;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    int flags = fcntl(sock, F_GETFL);
    // Without O_NONBLOCK, connect would sleep on a full backlog and the deadline below would never
    // be looked at.
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    auto deadline = steady::now() + std::chrono::milliseconds(d::connect_timeout_ms);
    int rc;
    for (;;) {
        rc = connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (rc == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == EINPROGRESS) {
            // Preset so that a wait that runs out, leaving getsockopt uncalled, is reported as a
            // time-out.
            int err = ETIMEDOUT;
            socklen_t len = sizeof err;
            if (wait_for(sock, POLLOUT, deadline) &&
                getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                rc = 0;
            else
                errno = err != 0 ? err : ETIMEDOUT;
            break;
        }
        // A Unix listener with a full backlog refuses at once and nothing signals when it
        // has room again: try again (the path anew, so a daemon that came back is reached)
        // until the deadline.
        if (errno != EAGAIN)
            break;
        int left = ms_left(deadline);
        if (left == 0) {
            errno = ETIMEDOUT;
            break;
        }
        // With no descriptors, poll is just a sleep, here cut to the time left.
        poll(nullptr, 0, std::min(left, d::connect_retry_ms));
    }
    // Restoring the flags may change errno, which callers read to learn why the connect failed.
    int err = errno;
    fcntl(sock, F_SETFL, flags);
    errno = err;
    return rc;
}

int socket_man_connect(const char* path)
{
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    if (socket_man_connect_socket(sock, path) != 0) {
        int err = errno;
        close(sock);
        errno = err;
        return -1;
    }
    return sock;
}

int open_socket()
{
    return socket_man_connect(socket_man_celld_path());
}

int close_socket(int sock)
{
    if (sock >= 0)
        close(sock);
    return 0;
}

bool socket_man_peer_trusted(int sock)
{
    // For a connected client the kernel reports the credentials the listener had when it called
    // listen, so the daemon sends nothing and cannot choose them.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer)
        return false;
    return peer.uid == 0 || peer.uid == geteuid();
}

int socket_man_query(int sock, const char* query, char* answer, std::size_t answer_size)
{
    if (answer_size > 0)
        answer[0] = '\0';
    if (sock < 0 || !query)
        return -1;
    // The sockets live in the world-writable /tmp: while a daemon is down any local user
    // could bind its path and feed us signal, position or clock values.
    if (!socket_man_peer_trusted(sock))
        return fail_exchange(sock, answer, answer_size);
    // One deadline covers sending, header and text, so a daemon that trickles bytes gets no extra
    // time.
    auto deadline = steady::now() + std::chrono::milliseconds(d::query_timeout_ms);
    std::string line = std::string(query) + "\n";
    char header[d::max_header_len + 1];
    int status = -1;
    std::size_t length = 0;
    // The order matters: length is checked against the limit before any text is read, and each
    // step runs only if the one before it succeeded.
    if (!send_all(sock, line.data(), line.size(), deadline) ||
        !read_header(sock, header, deadline) || !parse_header(header, &status, &length) ||
        length > d::max_answer_len || !read_text(sock, length, answer, answer_size, deadline))
        return fail_exchange(sock, answer, answer_size);
    return status;
}
