// A pseudo-terminal pair made by socat for the serial reader tests: what is written to one
// end arrives at the other. Both ends are opened raw; the reading end non-blocking, as the
// gateway opens its serial ports.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

struct pty_pair {
    std::string dir;
    std::string a_path, b_path;
    pid_t socat = -1;
    int a = -1;  // the gateway's side
    int b = -1;  // the PLC's side

    // With open_peer false the PLC's end is left for another program to open by b_path.
    explicit pty_pair(bool open_peer = true)
    {
        char tmpl[] = "/tmp/ptypair.XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        a_path = dir + "/a";
        b_path = dir + "/b";
        const std::string end_a = "pty,raw,echo=0,link=" + a_path;
        const std::string end_b = "pty,raw,echo=0,link=" + b_path;
        const char* argv[] = {"socat", end_a.c_str(), end_b.c_str(), nullptr};
        if (posix_spawnp(&socat, "socat", nullptr, nullptr, const_cast<char**>(argv), environ))
            socat = -1;
        // Both links appear once socat has set up; bounded wait.
        for (int i = 0; i < 200 && socat > 0; ++i) {
            struct stat st;
            if (stat(a_path.c_str(), &st) == 0 && stat(b_path.c_str(), &st) == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        a = open_raw(a_path, O_NONBLOCK);
        if (open_peer)
            b = open_raw(b_path, 0);
    }

    ~pty_pair()
    {
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
        if (socat > 0)
            stop_socat();
        unlink(a_path.c_str());
        unlink(b_path.c_str());
        rmdir(dir.c_str());
    }

    // socat defers a SIGTERM that arrives while it is moving bytes and may then wait in
    // select for ever: give it a bounded time, then kill it outright.
    void stop_socat()
    {
        kill(socat, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(socat, nullptr, WNOHANG) == socat)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(socat, SIGKILL);
        waitpid(socat, nullptr, 0);
    }

    bool ok() const { return a >= 0 && b >= 0; }
    bool gateway_end_ok() const { return a >= 0; }

    static int open_raw(const std::string& path, int extra)
    {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | extra);
        if (fd < 0)
            return -1;
        termios t{};
        if (tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
        return fd;
    }
};

// CPU time of the calling thread, in seconds.
inline double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double wall_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
