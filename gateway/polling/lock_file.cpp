#include "gateway/polling/lock_file.h"

#include <fcntl.h>
#include <unistd.h>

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

namespace {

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
    // Test and creation in one atomic step of the file system: safe between threads and
    // processes alike.
    unique_fd fd(held_locks_released ? -1 : open(path, O_CREAT | O_EXCL | O_RDONLY, 0644));
    if (!fd) {
        FLOG(4, "unable to create [%s] lockfile\n", path);
        return 0;
    }
    held_locks.insert(path);
    FLOG(4, "fd:[%d], lockfile [%s] created\n", fd.get(), path);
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
