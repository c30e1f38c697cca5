/* Runs a command with its clock sets trapped at the system call, for the router sandbox:
 *     settime_trap LOG ERRNO COMMAND [ARG...]
 *
 * The settime_shim.c recorder works by preloading, which a static binary or one run under
 * an emulator (qemu-user: the host process is the emulator) never loads. Here a seccomp
 * filter hands every settimeofday and clock_settime of the command and its children to
 * this supervisor, which appends "<call> <seconds> <microseconds>\n" to LOG (the format of
 * settime_shim.c) and answers success, or the error ERRNO when that is not 0. The clock is
 * never set. clock_settime of another clock than CLOCK_REALTIME is refused with EPERM, as
 * the shim does.
 *
 * Signals the supervisor gets (a test's SIGTERM) go on to the command, and the supervisor
 * ends the way the command ended, so it can stand in for it.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__)
#define TRAP_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define TRAP_ARCH AUDIT_ARCH_AARCH64
#else
#error "settime_trap: unknown host architecture"
#endif

static pid_t child = -1;

static void forward(int sig)
{
    if (child > 0)
        kill(child, sig);
}

static void die(const char *what)
{
    fprintf(stderr, "settime_trap: %s: %s\n", what, strerror(errno));
    exit(127);
}

/* The filter: the two calls go to the supervisor, everything else runs. A call of another
 * architecture (none here) runs too. */
static int install_filter(void)
{
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TRAP_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_settimeofday, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clock_settime, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    struct sock_fprog prog = {sizeof code / sizeof code[0], code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        die("PR_SET_NO_NEW_PRIVS");
    int fd = (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                          &prog);
    if (fd < 0)
        die("seccomp");
    return fd;
}

static void send_fd(int sock, int fd)
{
    char data = 0;
    struct iovec iov = {&data, 1};
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control.buf,
                         .msg_controllen = sizeof control.buf};
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    if (sendmsg(sock, &msg, 0) != 1)
        die("sendmsg");
}

static int receive_fd(int sock)
{
    char data;
    struct iovec iov = {&data, 1};
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control.buf,
                         .msg_controllen = sizeof control.buf};
    if (recvmsg(sock, &msg, 0) != 1)
        return -1;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

/* Reads len bytes at addr of process pid; 0 when they were all read. */
static int read_memory(pid_t pid, unsigned long long addr, void *out, size_t len)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/mem", (int)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = pread(fd, out, len, (off_t)addr);
    close(fd);
    return n == (ssize_t)len ? 0 : -1;
}

static void record(const char *log, const char *call, long long sec, long usec)
{
    char line[96];
    int len = snprintf(line, sizeof line, "%s %lld %ld\n", call, sec, usec);
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    /* One short write on an O_APPEND file: lines stay whole. */
    ssize_t n = write(fd, line, (size_t)len);
    (void)n;
    close(fd);
}

/* One trapped call: recorded and answered. */
static void answer(int listener, const char *log, int fail_errno)
{
    struct seccomp_notif req;
    struct seccomp_notif_resp resp;
    memset(&req, 0, sizeof req);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0)
        return; /* the caller went away meanwhile */
    memset(&resp, 0, sizeof resp);
    resp.id = req.id;
    int error = fail_errno;
    long long sec = -1;
    long usec = -1;
    const char *call = req.data.nr == SYS_settimeofday ? "settimeofday" : "clock_settime";
    int readable = 1;
    if (req.data.nr == SYS_settimeofday) {
        struct timeval tv;
        if (req.data.args[0] == 0) {
            /* Only a time zone: nothing to record of the clock. */
        } else if (read_memory(req.pid, req.data.args[0], &tv, sizeof tv) == 0) {
            sec = (long long)tv.tv_sec;
            usec = (long)tv.tv_usec;
        } else {
            readable = 0;
        }
    } else if (req.data.args[0] != CLOCK_REALTIME) {
        error = EPERM;
        readable = -1; /* refused, not recorded */
    } else {
        struct timespec ts;
        if (read_memory(req.pid, req.data.args[1], &ts, sizeof ts) == 0) {
            sec = (long long)ts.tv_sec;
            usec = ts.tv_nsec / 1000;
        } else {
            readable = 0;
        }
    }
    if (readable == 0)
        error = EFAULT;
    /* The memory read belongs to the call only while the call still waits. */
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &req.id) != 0)
        return;
    if (readable == 1)
        record(log, call, sec, usec);
    resp.error = error ? -error : 0;
    resp.val = error ? -1 : 0;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: settime_trap LOG ERRNO COMMAND [ARG...]\n");
        return 127;
    }
    const char *log = argv[1];
    int fail_errno = atoi(argv[2]);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        die("socketpair");
    static const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = forward;
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i)
        sigaction(signals[i], &sa, NULL);

    child = fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        close(pair[0]);
        for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i)
            signal(signals[i], SIG_DFL);
        int listener = install_filter();
        send_fd(pair[1], listener);
        close(listener);
        /* Wait until the supervisor holds the listener: a trapped call before that would
         * find no one to answer it. */
        char ok;
        if (read(pair[1], &ok, 1) != 1)
            _exit(127);
        close(pair[1]);
        execvp(argv[3], argv + 3);
        fprintf(stderr, "settime_trap: %s: %s\n", argv[3], strerror(errno));
        _exit(127);
    }
    close(pair[1]);
    int listener = receive_fd(pair[0]);
    if (listener < 0) {
        kill(child, SIGKILL);
        die("no listener from the command");
    }
    if (write(pair[0], "", 1) != 1)
        die("write");
    close(pair[0]);

    for (;;) {
        int status;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            if (WIFSIGNALED(status)) {
                signal(WTERMSIG(status), SIG_DFL);
                raise(WTERMSIG(status));
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
        }
        struct pollfd p = {listener, POLLIN, 0};
        int ready = poll(&p, 1, 50);
        if (ready > 0 && (p.revents & POLLIN))
            answer(listener, log, fail_errno);
    }
}
