#include "portwatch/watchdog.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "portwatch/defaults.h"
#include "portwatch/log.h"

namespace pw {

namespace {

// Waits until no other process holds a lock on the file, then holds a write lock on all
// of it until the descriptor is closed.
bool lock_whole_file(int fd)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_pid = getpid();
    int rc;
    do {
        rc = fcntl(fd, F_SETLKW, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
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
        dlog(LOG_ERR, "kill_quorvel returned: %s", std::strerror(errno));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        dlog(LOG_ERR, "kill_quorvel returned %d", WIFEXITED(status) ? WEXITSTATUS(status) : status);
    }
}

}  // namespace

int kill_quorvel_with(const char* lock_path, const char* killall_path)
{
    dlog(LOG_INFO, "Waiting for %s to end working", kWatchdogName);
    int fd = open(lock_path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        dlog(LOG_ERR, "Failed to open %s", lock_path);
        return -err;
    }
    if (lock_whole_file(fd)) {
        run_killall(killall_path);
    } else {
        dlog(LOG_ERR, "Failed to set a lock on %s", lock_path);
    }
    if (close(fd) != 0) {
        int err = errno;
        dlog(LOG_ERR, "Failed to close %s", lock_path);
        return -err;
    }
    return 0;
}

int kill_quorvel()
{
    return kill_quorvel_with(kWatchdogLock, kKillallPath);
}

}  // namespace pw
