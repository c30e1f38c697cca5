"""Runs one command inside a router sandbox:
    sandbox_exec.py <init-pid> <cwd> <environment as JSON> <argv...>

Joins the sandbox's namespaces, forks the command (a fork is what puts it into the PID
namespace), forwards every catchable signal to it and ends the way it ended, so a
subprocess.Popen of this helper behaves like a Popen of the command itself: terminate()
reaches the command, returncode is its exit status or minus its signal, and killing the
helper kills the command (parent-death signal).
"""

import ctypes
import json
import os
import resource
import signal
import sys

CLONE_NEWNS = 0x00020000
# Namespaces to join; mount last, since it changes what /proc/<pid> resolves to.
NAMESPACES = (("ipc", 0x08000000), ("uts", 0x04000000), ("net", 0x40000000),
              ("pid", 0x20000000), ("mnt", CLONE_NEWNS))
PR_SET_PDEATHSIG = 1
PR_CAPBSET_DROP = 24
# Sandbox programs must never set the host's clock (no time namespace for CLOCK_REALTIME).
CAP_SYS_TIME = 25
FORWARDED = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
             signal.SIGUSR2, signal.SIGALRM, signal.SIGCONT, signal.SIGWINCH)

libc = ctypes.CDLL(None, use_errno=True)


def fail(msg):
    os.write(2, f"sandbox_exec: {msg}\n".encode())
    os._exit(127)


def enter(init_pid):
    fds = []
    for name, flag in NAMESPACES:
        fds.append((os.open(f"/proc/{init_pid}/ns/{name}", os.O_RDONLY | os.O_CLOEXEC), flag))
    for fd, flag in fds:
        if libc.setns(fd, flag) != 0:
            fail(f"setns {flag:#x}: {os.strerror(ctypes.get_errno())}")
        os.close(fd)
    if libc.prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0:
        fail(f"dropping CAP_SYS_TIME: {os.strerror(ctypes.get_errno())}")
    # A crash must not drop a core file into the host's root directory.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def run_child(cwd, env, argv):
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    # The helper lives outside the namespace, so its PID reads as 0 here; anything else means
    # it died before the death signal was armed, and we were handed to the sandbox's init.
    if os.getppid() != 0:
        os._exit(128 + signal.SIGKILL)
    # Python ignores SIGPIPE and SIGXFSZ; an exec would pass that on.
    for sig in FORWARDED + (signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(sig, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
    try:
        os.chdir(cwd)
        os.execvpe(argv[0], argv, env)
    except OSError as e:
        fail(f"{argv[0]}: {e.strerror}")


def main():
    # The environment comes as an argument: Python's own start-up adds to os.environ.
    init_pid, cwd, env, argv = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), sys.argv[4:]
    if not argv:
        fail("no command")
    enter(init_pid)
    # Block forwarded signals across the fork so none is lost before the handlers exist.
    signal.pthread_sigmask(signal.SIG_BLOCK, FORWARDED)
    pid = os.fork()
    if pid == 0:
        run_child(cwd, env, argv)
    def forward(sig, _frame):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass  # already gone; its status is on the way

    for sig in FORWARDED:
        signal.signal(sig, forward)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, FORWARDED)
    # The command owns the standard streams; the caller sees EOF when it and its heirs close them.
    null = os.open("/dev/null", os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    while True:
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status):
            os._exit(os.WEXITSTATUS(status))
        if os.WIFSIGNALED(status):
            sig = os.WTERMSIG(status)
            if sig not in (signal.SIGKILL, signal.SIGSTOP):
                signal.signal(sig, signal.SIG_DFL)
            os.kill(os.getpid(), sig)
            os._exit(128 + sig)


if __name__ == "__main__":
    main()
