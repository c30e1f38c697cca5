// One gateway at a time: an exclusive lock on a pid file, held for the life of the process.
#pragma once

#include <sys/types.h>

inline constexpr const char* PID_FILE_PATH = "/var/run/ferrox_master.pid";

struct pid_lock {
    int fd = -1;
    pid_lock() = default;
    pid_lock(const pid_lock&) = delete;
    pid_lock& operator=(const pid_lock&) = delete;
    ~pid_lock();
};

struct pid_lock_result {
    bool taken = false;
    pid_t holder = 0;  // not taken: the running copy's pid as its file gives it (0: unknown)
    int error = 0;     // not taken and no holder: errno of the failed step
};

// Takes the lock on `path` (created when missing) and writes our pid into it. The lock
// is never waited for: a running holder is reported at once.
pid_lock_result take_pid_lock(const char* path, pid_lock& lock);

// The pid of the process holding the lock on `path` (-1 when its file names none), or 0
// when no process holds it. Takes nothing.
long pid_lock_holder(const char* path);

// Removes the file while the lock is still held (the clean end of the process).
void remove_pid_file(const char* path, const pid_lock& lock);
