#include "portwatch/watchdog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/log/log.h"
#include "portwatch/defaults.h"

namespace pw {

namespace {

enum class lock_result { taken, timed_out, failed };

// Holds a read lock on all of the file until the descriptor is closed, once no process
// holds a write lock on it. quorvel's write lock is the only one that conflicts: a read
// lock of any other user (who may read the file) cannot hold us up.
lock_result lock_whole_file(int fd, int wait_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_pid = getpid();
    for (;;) {
        if (fcntl(fd, F_SETLK, &fl) == 0)
            return lock_result::taken;
        if (errno == EINTR)
            continue;
        if (errno != EACCES && errno != EAGAIN)
            return lock_result::failed;
        if (std::chrono::steady_clock::now() >= deadline)
            return lock_result::timed_out;
        std::this_thread::sleep_for(std::chrono::milliseconds(kWatchdogPollMs));
    }
}

// A file only root can lock for writing; a FIFO, device or another user's file could hold
// us (or be held) for ever.
bool is_root_file(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return st.st_uid == 0 || st.st_uid == geteuid();
}

void run_killall(const char* killall_path)
{
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        execl(killall_path, "killall", kWatchdogName, static_cast<char*>(nullptr));
        _exit(1);
    }
    int status = 0;
    pid_t w = -1;
    if (pid > 0) {
        do {
            w = waitpid(pid, &status, 0);
        } while (w < 0 && errno == EINTR);
    }
    if (pid < 0 || w < 0) {
        LOG_AT(LOG_ERR, kDebugThreshold, "kill_quorvel returned: %s", std::strerror(errno));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        LOG_AT(LOG_ERR, kDebugThreshold, "kill_quorvel returned %d",
               WIFEXITED(status) ? WEXITSTATUS(status) : status);
    }
}

}  // namespace

int kill_quorvel_with(const char* lock_path, const char* killall_path, int wait_ms)
{
    LOG_AT(LOG_INFO, kDebugThreshold, "Waiting for %s to end working", kWatchdogName);
    // /tmp is shared: no link is followed and a FIFO does not block the open.
    int fd = open(lock_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        LOG_AT(LOG_ERR, kDebugThreshold, "Failed to open %s", lock_path);
        return -err;
    }
    if (!is_root_file(fd)) {
        ULOG_ERR("%s is not a regular file owned by root; %s not stopped", lock_path,
                 kWatchdogName);
        close(fd);
        return -EPERM;
    }
    switch (lock_whole_file(fd, wait_ms)) {
        case lock_result::taken:
            run_killall(killall_path);
            break;
        case lock_result::timed_out:
            ULOG_ERR("%s still locked after %d s; %s not stopped", lock_path, wait_ms / 1000,
                     kWatchdogName);
            break;
        case lock_result::failed:
            LOG_AT(LOG_ERR, kDebugThreshold, "Failed to set a lock on %s", lock_path);
            break;
    }
    if (close(fd) != 0) {
        int err = errno;
        LOG_AT(LOG_ERR, kDebugThreshold, "Failed to close %s", lock_path);
        return -err;
    }
    return 0;
}

int kill_quorvel()
{
    return kill_quorvel_with(kWatchdogLock, kKillallPath);
}

}  // namespace pw
