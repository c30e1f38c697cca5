"""PID 1 of a router sandbox: builds the fake router root, then reaps and serves /dev/log.

Started by testbed/sandbox.py as
    unshare --mount --net --pid --uts --ipc --fork --kill-child --mount-proc \
        /usr/bin/python3 testbed/sandbox_init.py <workdir>
so every mount made here lives only in the sandbox's mount namespace and goes with it.
Work dir layout (host side): ov/<name>/{upper,work} overlay dirs, tmp/ (the sandbox /tmp),
rec/ (fake-program call log, /run/testbed inside), syslog.jsonl, ready, init.log.
"""

import ctypes
import fcntl
import json
import os
import signal
import socket
import struct
import sys
import time

MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_NOEXEC = 0x8
MS_BIND = 0x1000
MS_MOVE = 0x2000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18

SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1

# Char devices a router program may open; (major, minor).
DEVICES = {"null": (1, 3), "zero": (1, 5), "full": (1, 7), "random": (1, 8),
           "urandom": (1, 9), "tty": (5, 0)}
# Directories that get a copy-on-write layer so tests can add or replace files there.
OVERLAY_DIRS = ("/etc", "/bin", "/sbin", "/lib", "/usr/bin", "/usr/sbin", "/usr/lib",
                "/usr/share", "/usr/local", "/var", "/opt", "/srv", "/home")
# /etc dirs that start empty inside: the router's own config and init scripts only.
EMPTY_ETC_DIRS = ("config", "init.d")
# Unix datagram queue length of the private network namespace; the default of 10 makes
# bursts of log messages block their senders.
DGRAM_QLEN = 1024

# Datagrams starting with this are the host's sync markers (no syslog message starts with NUL).
SYNC_PREFIX = b"\0ferrox-sandbox-sync "

libc = ctypes.CDLL(None, use_errno=True)


def mount(source, target, fstype, flags=0, data=None):
    enc = lambda s: s.encode() if s is not None else None  # noqa: E731
    if libc.mount(enc(source), enc(target), enc(fstype), ctypes.c_ulong(flags), enc(data)) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"mount {source} on {target} ({fstype}): {os.strerror(err)}")


def overlay(work, target):
    """Copy-on-write layer over a host dir; the upper dir lives in the work dir."""
    name = target.strip("/").replace("/", "_")
    upper = os.path.join(work, "ov", name, "upper")
    wdir = os.path.join(work, "ov", name, "work")
    os.makedirs(upper)
    os.makedirs(wdir)
    if target == "/etc":
        for sub in EMPTY_ETC_DIRS:
            path = os.path.join(upper, sub)
            os.mkdir(path, 0o755)
            # Opaque: the host's entries below do not show through.
            os.setxattr(path, "trusted.overlay.opaque", b"y")
    mount("overlay", target, "overlay", 0, f"lowerdir={target},upperdir={upper},workdir={wdir}")


def build_dev(work):
    """A private /dev, assembled aside and moved into place in one step."""
    stage = os.path.join(work, "dev")
    os.mkdir(stage)
    mount("tmpfs", stage, "tmpfs", MS_NOSUID, "mode=755,size=8m")
    for name, (major, minor) in DEVICES.items():
        path = os.path.join(stage, name)
        try:
            os.mknod(path, 0o666 | 0o020000, os.makedev(major, minor))
            os.chmod(path, 0o666)
        except PermissionError:
            # A device cgroup may forbid mknod; bind the host node instead.
            open(path, "w").close()
            mount(f"/dev/{name}", path, None, MS_BIND)
    for name in ("pts", "shm"):
        os.mkdir(os.path.join(stage, name))
    os.symlink("pts/ptmx", os.path.join(stage, "ptmx"))
    os.symlink("/proc/self/fd", os.path.join(stage, "fd"))
    for i, name in enumerate(("stdin", "stdout", "stderr")):
        os.symlink(f"/proc/self/fd/{i}", os.path.join(stage, name))
    mount(stage, "/dev", None, MS_MOVE)
    mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
          "newinstance,ptmxmode=0666,mode=620,gid=5")
    mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m")


def bind_dir(source, target, mode):
    os.makedirs(source, exist_ok=True)
    os.chmod(source, mode)
    os.makedirs(target, exist_ok=True)
    mount(source, target, None, MS_BIND)


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s.fileno(), SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s.fileno(), SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def reap(*_):
    while True:
        try:
            pid, _status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def rebind_kept(kept):
    """Puts the kept host dirs (opened before anything was mounted) back at their paths."""
    for path, fd in kept:
        try:
            visible = os.path.samestat(os.fstat(fd), os.stat(path))
        except FileNotFoundError:
            visible = False
        if not visible:  # under a dir the sandbox replaced (/tmp, /root, an overlay)
            os.makedirs(path, exist_ok=True)
            mount(f"/proc/self/fd/{fd}", path, None, MS_BIND | MS_REC)
        os.close(fd)


def build_root(work, kept=()):
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    for target in OVERLAY_DIRS:
        if os.path.isdir(target) and not os.path.islink(target):
            overlay(work, target)
    mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755,size=64m")
    os.mkdir("/run/lock", 0o1777)
    os.chmod("/run/lock", 0o1777)
    bind_dir(os.path.join(work, "rec"), "/run/testbed", 0o777)
    mount("tmpfs", "/root", "tmpfs", MS_NOSUID | MS_NODEV, "mode=700,size=64m")
    mount("tmpfs", "/sys", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755,size=16m")
    build_dev(work)
    with open("/proc/sys/net/unix/max_dgram_qlen", "w") as f:
        f.write(str(DGRAM_QLEN))
    loopback_up()
    # Last: after this the work dir (under the host's /tmp) is hidden inside.
    bind_dir(os.path.join(work, "tmp"), "/tmp", 0o1777)
    rebind_kept(kept)


def serve_log(log_sock, out_fd):
    """One JSON line per datagram, so records with embedded newlines stay whole. A sync
    marker from the host becomes a {"sync": token} line: the socket queue is FIFO, so when
    the host sees it, every message sent before it is in the file."""
    while True:
        data = log_sock.recv(1 << 20)
        if data.startswith(SYNC_PREFIX):
            rec = {"sync": data[len(SYNC_PREFIX):].decode("ascii", "replace")}
        else:
            rec = {"t": time.time(), "raw": data.decode("utf-8", "backslashreplace")}
        os.write(out_fd, (json.dumps(rec) + "\n").encode())


def main():
    work = sys.argv[1]
    work_fd = os.open(work, os.O_RDONLY | os.O_DIRECTORY)
    kept = [(p, os.open(p, os.O_PATH | os.O_DIRECTORY)) for p in sys.argv[2:] if os.path.isdir(p)]
    signal.signal(signal.SIGCHLD, reap)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    try:
        build_root(work, kept)
        log_sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        log_sock.bind("/dev/log")
        os.chmod("/dev/log", 0o666)
        log_sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    except OSError as e:
        fd = os.open("failed", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=work_fd)
        os.write(fd, f"{e}\n".encode())
        sys.exit(1)
    out_fd = os.open("syslog.jsonl", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644,
                     dir_fd=work_fd)
    fd = os.open("ready", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=work_fd)
    os.close(fd)
    serve_log(log_sock, out_fd)


if __name__ == "__main__":
    main()
