// The one owner of a file descriptor: closed when the owner goes, moved but never copied,
// so a descriptor can neither leak on an early return nor be closed twice.
#pragma once

#include <unistd.h>

#include <utility>

struct unique_fd {
    int fd = -1;

    unique_fd() = default;
    explicit unique_fd(int f) : fd(f) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    unique_fd& operator=(unique_fd&& o) noexcept
    {
        if (this != &o)
            reset(std::exchange(o.fd, -1));
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd, -1); }
    void reset(int f = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = f;
    }
};
