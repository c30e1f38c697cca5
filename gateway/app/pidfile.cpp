/*
 * Lets one process at a time own a pid file: the flock on it decides who is running, and the pid
 * inside only tells the others whom they met. take_pid_lock leaves the locked descriptor in the
 * caller's pid_lock, whose destructor closes it; remove_pid_file needs that descriptor open, so it
 * has to run first. pid_lock_holder probes the same lock from outside.
 */
#include "gateway/app/pidfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int OPEN_ATTEMPTS = 3;  // the holder may remove its file between our open and lock

pid_t read_holder(int fd)
{
    char text[32] = {};
    ssize_t got = pread(fd, text, sizeof text - 1, 0);
    if (got <= 0)
        return 0;
    long pid = std::strtol(text, nullptr, 10);
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// The lock is on the file we opened: it must still be the one the path names.
bool still_named_by(int fd, const char* path)
{
    struct stat ours {};
    struct stat named {};
    return fstat(fd, &ours) == 0 && stat(path, &named) == 0 && ours.st_dev == named.st_dev &&
           ours.st_ino == named.st_ino;
}

}  // namespace

pid_lock::~pid_lock()
{
    if (fd >= 0)
        close(fd);
}

pid_lock_result take_pid_lock(const char* path, pid_lock& lock)
{
    pid_lock_result r;
    for (int attempt = 0; attempt < OPEN_ATTEMPTS; ++attempt) {
        int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            r.error = errno;
            return r;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            r.error = errno;
            if (errno == EWOULDBLOCK)
                r.holder = read_holder(fd);
            close(fd);
            return r;
        }
        // Once another process unlinks the file we opened, our lock covers an inode without a
        // name, and a newcomer could lock a fresh file at the same path; so this lock is dropped
        // and the path opened again.
        if (!still_named_by(fd, path)) {
            close(fd);
            continue;
        }
        char text[32];
        int len = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
        // Truncate first: 99 written over 12345 would otherwise leave the old tail behind it.
        if (ftruncate(fd, 0) != 0 || pwrite(fd, text, size_t(len), 0) != len) {
            r.error = errno;
            close(fd);
            return r;
        }
        lock.fd = fd;
        r.taken = true;
        r.error = 0;
        return r;
    }
    r.error = EAGAIN;
    return r;
}

void remove_pid_file(const char* path, const pid_lock& lock)
{
    // The path may by now name another process's file, which must stay.
    if (lock.fd >= 0 && still_named_by(lock.fd, path))
        unlink(path);
}

long pid_lock_holder(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    long holder = 0;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        const pid_t pid = read_holder(fd);
        holder = pid > 0 ? pid : -1;
    }
    close(fd);  // a shared lock we got goes with it: nobody held the file
    return holder;
}
