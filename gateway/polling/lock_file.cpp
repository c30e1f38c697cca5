#include "gateway/polling/lock_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <set>

#include "platform/fd/unique_fd.h"
#include "platform/log/log.h"

std::string lockfile_path(const std::string& serial_device)
{
    char path[64];
    std::snprintf(path, sizeof path, LOCKFILE_FORMAT, serial_device.c_str());
    return path;
}

std::string lockfile_text(long pid)
{
    char text[32];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

long lockfile_holder(const char* text, std::size_t size)
{
    std::size_t i = 0;
    while (i < size && text[i] == ' ')
        ++i;
    long pid = 0;
    std::size_t digits = 0;
    for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        if (pid > (INT_MAX - (text[i] - '0')) / 10)
            return 0;  // no pid is that large
        pid = pid * 10 + (text[i] - '0');
    }
    if (i < size && text[i] == '\n')
        ++i;
    return digits > 0 && i == size ? pid : 0;
}

namespace {

// The lock file made whole under a name of this process, then linked into place: the link
// is the exclusive step, so no other program ever sees the lock without its pid. `taken`
// is 1 when linked, 0 when the lock exists, -1 when the private file cannot be made (then
// the lock is made in place, its pid written after). The descriptor is the file's.
struct lock_attempt {
    int taken = -1;
    unique_fd fd;
};

lock_attempt link_lockfile(const char* path)
{
    lock_attempt a;
    std::string tmp = std::string(path) + "." + std::to_string(getpid());
    unlink(tmp.c_str());  // one left by a killed run of the same pid
    a.fd.reset(open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!a.fd)
        return a;
    std::string text = lockfile_text(getpid());
    bool written = write(a.fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int linked = written ? link(tmp.c_str(), path) : -1;
    int link_errno = errno;
    unlink(tmp.c_str());
    if (written && linked == 0)
        a.taken = 1;
    else if (written && link_errno == EEXIST)
        a.taken = 0;
    return a;
}

lock_attempt create_in_place(const char* path)
{
    lock_attempt a;
    a.fd.reset(open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
    a.taken = a.fd ? 1 : 0;
    std::string text = lockfile_text(getpid());
    if (a.fd && write(a.fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        FLOG(4, "lockfile [%s] without its pid\n", path);
    return a;
}

// The lock files this process holds, so that a stop can drop them all. Once released
// for the stop, no lock is taken any more: a taker waits as for a busy line until the end.
std::mutex held_locks_mutex;
std::set<std::string> held_locks;
bool held_locks_released = false;

}  // namespace

int create_lockfile(const char* path)
{
    FLOG(4, "trying to create lockfile\n");
    if (!path) {
        FLOG(4, "no device specified for lockfile checking\n");
        return 1;
    }
    std::lock_guard<std::mutex> hold(held_locks_mutex);
    if (held_locks_released) {
        FLOG(4, "unable to create [%s] lockfile\n", path);
        return 0;
    }
    // Test and creation in one atomic step of the file system: safe between threads and
    // processes alike.
    lock_attempt a = link_lockfile(path);
    if (a.taken < 0)
        a = create_in_place(path);
    if (a.taken != 1) {
        FLOG(4, "unable to create [%s] lockfile\n", path);
        return 0;
    }
    held_locks.insert(path);
    FLOG(4, "fd:[%d], lockfile [%s] created\n", a.fd.get(), path);
    return 1;
}

int remove_lockfile(const char* path)
{
    FLOG(4, "trying to remove lockfile\n");
    if (!path) {
        FLOG(4, "no device specified for lockfile removing\n");
        return 0;
    }
    std::lock_guard<std::mutex> hold(held_locks_mutex);
    if (held_locks_released)
        return 0;  // dropped by the stop already; the name may be another process's now
    held_locks.erase(path);
    if (unlink(path) == 0) {
        FLOG(4, "Lockfile [%s], successfully removed\n", path);
        return 1;
    }
    FLOG(4, "Lockfile [%s], is not existing (removed already, most likely)\n", path);
    return 0;
}

int release_held_lockfiles()
{
    std::lock_guard<std::mutex> hold(held_locks_mutex);
    held_locks_released = true;
    int removed = 0;
    for (const std::string& path : held_locks)
        removed += unlink(path.c_str()) == 0;
    held_locks.clear();
    return removed;
}

stale_lock clear_stale_lockfile(const char* path, long* holder)
{
    *holder = 0;
    struct stat st {};
    if (lstat(path, &st) != 0)
        return stale_lock::none;
    // Only root's own regular file is honoured, as when a line is taken; a FIFO must not
    // block the open.
    if (S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid())) {
        unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        char text[32];
        ssize_t n = fd ? read(fd.get(), text, sizeof text) : -1;
        *holder = n > 0 ? lockfile_holder(text, static_cast<std::size_t>(n)) : 0;
        // This process holds no lock yet: its own pid there is an earlier run's.
        if (*holder > 0 && *holder != getpid() &&
            !(kill(static_cast<pid_t>(*holder), 0) != 0 && errno == ESRCH))
            return stale_lock::kept_live;
    }
    unlink(path);
    return stale_lock::removed;
}
