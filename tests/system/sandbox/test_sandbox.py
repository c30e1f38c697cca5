"""Self-tests of the router sandbox: isolation, clean-up, syslog, fake programs, ptys."""

import os
import signal
import socket
import subprocess
import time
import uuid

import pytest

from testbed.sandbox import Sandbox, parse_syslog
import testbed.sandbox as sandbox_module


def _mount_points():
    with open("/proc/self/mountinfo") as f:
        return sorted(line.split()[4] for line in f)


def _alive(status_path):
    """False once the process is gone or a zombie (its reaping may be up to a host process)."""
    try:
        with open(status_path) as f:
            return not any(line.startswith("State:\tZ") for line in f)
    except OSError:
        return False


def _procs_in_pid_ns(ns_inode):
    """Host PIDs of every live process whose PID namespace is ns_inode."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.stat(f"/proc/{entry}/ns/pid").st_ino == ns_inode and \
                        _alive(f"/proc/{entry}/status"):
                    found.append(int(entry))
            except OSError:
                pass
    return found


def _wait_until(cond, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


# ---- file system isolation ------------------------------------------------------------

PRIVATE_DIRS = ["/etc", "/etc/config", "/etc/init.d", "/bin", "/sbin", "/usr/bin", "/usr/sbin",
                "/lib", "/usr/lib", "/usr/share", "/usr/local", "/var", "/var/run", "/var/lock",
                "/run", "/root", "/opt", "/home", "/tmp", "/sys", "/dev"]


def test_writes_to_system_dirs_stay_inside(sandbox):
    name = f"sandbox-probe-{uuid.uuid4().hex}"
    # Distinct names: some of these are one dir under two names (/bin, /usr/bin).
    script = "".join(f"mkdir -p {d} && echo {d} > {d}/{name}-{i} && "
                     for i, d in enumerate(PRIVATE_DIRS))
    r = sandbox.run(["sh", "-c", script + "echo done"], timeout=10)
    assert r.returncode == 0, r.stderr
    for i, d in enumerate(PRIVATE_DIRS):
        assert sandbox.read(f"{d}/{name}-{i}") == d + "\n"
        assert not os.path.lexists(f"{d}/{name}-{i}"), f"{d}/{name}-{i} leaked to the host"
    sandbox.write(f"/etc/config/{name}-host-side", "config x\n")
    assert not os.path.lexists(f"/etc/config/{name}-host-side")
    # The host's own /etc still shows through the overlay.
    assert sandbox.read("/etc/passwd") == open("/etc/passwd").read()


def test_config_and_init_d_start_empty(sandbox):
    assert sandbox.listdir("/etc/config") == []
    assert sandbox.listdir("/etc/init.d") == []
    sandbox.fake_program("/etc/init.d/celld")
    assert sandbox.listdir("/etc/init.d") == ["celld"]


def test_tmp_is_private(sandbox, tmp_path):
    name = f"sandbox-probe-{uuid.uuid4().hex}"
    host_file = os.path.join("/tmp", name + "-host")
    with open(host_file, "w") as f:
        f.write("host")
    try:
        r = sandbox.run(["sh", "-c", f"ls -A /tmp; echo in > /tmp/{name}"], timeout=10)
        assert r.returncode == 0, r.stderr
        # A checkout under /tmp stays visible at its own path; nothing else is there.
        kept = {p.split("/")[2] for p in sandbox_module._keep_visible() if p.startswith("/tmp/")}
        assert set(r.stdout.split()) == kept, "the sandbox /tmp must start empty"
        assert not os.path.exists(os.path.join("/tmp", name))
        assert sandbox.read(f"/tmp/{name}") == "in\n"
    finally:
        os.unlink(host_file)


def test_symlinks_resolve_inside_the_sandbox(sandbox):
    # An absolute link target means the sandbox's /etc, not the host's.
    sandbox.symlink("/etc/config/linked", "/tmp/link")
    sandbox.write("/tmp/link", "through the link\n")
    assert sandbox.read("/etc/config/linked") == "through the link\n"
    assert sandbox.is_symlink("/tmp/link")
    assert sandbox.readlink("/tmp/link") == "/etc/config/linked"
    assert not os.path.exists("/etc/config/linked")
    sandbox.symlink("../../../../etc/config/linked", "/tmp/dotdot")
    assert sandbox.read("/tmp/dotdot") == "through the link\n"
    sandbox.remove("/tmp/link")
    assert not sandbox.is_symlink("/tmp/link") and sandbox.exists("/etc/config/linked")


def test_dev_and_sys(sandbox):
    r = sandbox.run(["sh", "-c", "ls /dev; head -c 4 /dev/zero | od -An -tx1; "
                     "echo x > /dev/null; ls -A /sys"], timeout=10)
    assert r.returncode == 0, r.stderr
    names = set(r.stdout.split())
    assert {"null", "zero", "full", "random", "urandom", "tty", "ptmx", "pts", "shm",
            "log"} <= names
    assert "00 00 00 00" in r.stdout
    assert "vda" not in names and "sda" not in names, "host devices must not show"
    sandbox.write("/sys/bus/usb/devices/1-1/idVendor", "2c7c\n")
    r = sandbox.run(["cat", "/sys/bus/usb/devices/1-1/idVendor"], timeout=10)
    assert r.stdout == "2c7c\n"


# ---- processes ------------------------------------------------------------------------

def test_processes_die_with_the_sandbox():
    sb = Sandbox("die")
    sb.start()
    ns = os.stat(f"/proc/{sb.init_pid}/ns/pid").st_ino
    sb.spawn(["sleep", "1000"])
    # A daemon that left its session and parent still belongs to the namespace.
    sb.run(["sh", "-c", "setsid sh -c 'sleep 1000 &' </dev/null >/dev/null 2>&1"], timeout=10)
    assert _wait_until(lambda: len(_procs_in_pid_ns(ns)) >= 3), _procs_in_pid_ns(ns)
    workdir = sb.workdir
    sb.stop()
    assert _wait_until(lambda: not _procs_in_pid_ns(ns)), _procs_in_pid_ns(ns)
    assert not os.path.exists(workdir)


def test_no_mounts_left_on_the_host():
    before = _mount_points()
    sb = Sandbox("mounts")
    sb.start()
    sb.pty_pair("/dev/a", "/dev/b")
    assert _mount_points() == before, "sandbox mounts must not show on the host"
    sb.stop()
    assert _mount_points() == before


@pytest.mark.parametrize("script, expected", [
    ("exit 0", 0),
    ("exit 5", 5),
    ("kill -TERM $$", -signal.SIGTERM),
    ("kill -KILL $$", -signal.SIGKILL),
])
def test_exit_status_is_the_commands(sandbox, script, expected):
    assert sandbox.run(["sh", "-c", script], timeout=10).returncode == expected


def test_signals_reach_the_command(sandbox):
    p = sandbox.popen(["sh", "-c", "trap 'echo got-term > /tmp/term; exit 7' TERM; "
                       "echo ready; while :; do sleep 0.05; done"], text=True)
    assert p.stdout.readline() == "ready\n"
    p.terminate()
    assert p.wait(5) == 7
    assert sandbox.read("/tmp/term") == "got-term\n"


@pytest.mark.parametrize("how", ["popen-kill", "helper-sigkill"])
def test_kill_ends_the_command(sandbox, how):
    p = sandbox.popen(["sleep", "1000"])
    assert _wait_until(lambda: sandbox.inner_pid(p) is not None)
    inner = sandbox.inner_pid(p)
    if how == "popen-kill":
        p.kill()
        assert p.wait(5) == -signal.SIGKILL
    else:
        # The helper itself killed: the parent-death signal takes the command along.
        os.kill(p.pid, signal.SIGKILL)
        p.wait(5)
    # Generous: on a loaded two-core machine the death signal's delivery can lag.
    assert _wait_until(lambda: not _alive(sandbox.host_path(f"/proc/{inner}/status")), 15)


def test_missing_program_and_timeout(sandbox):
    r = sandbox.run(["/usr/bin/no-such-program"], timeout=10)
    assert r.returncode == 127 and "no-such-program" in r.stderr
    with pytest.raises(subprocess.TimeoutExpired):
        sandbox.run(["sleep", "30"], timeout=0.3)


def test_environment_is_minimal(sandbox):
    r = sandbox.run(["env"], timeout=10, env={"FERROX_X": "1"})
    env = dict(line.split("=", 1) for line in r.stdout.splitlines())
    assert env == {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "FERROX_X": "1"}


def test_commands_start_with_default_signal_dispositions(sandbox):
    # An inherited SIGPIPE ignore would turn a closed pipe into write errors.
    r = sandbox.run(["sh", "-c", "yes | head -c 2; grep SigIgn /proc/self/status"], timeout=10)
    assert r.stdout == "y\nSigIgn:\t0000000000000000\n"
    assert r.stderr == ""


def test_host_clock_cannot_be_set(sandbox):
    before = time.time()
    r = sandbox.run(["date", "-s", "2001-01-01"], timeout=10)
    assert r.returncode != 0
    assert abs(time.time() - before) < 60


# ---- network --------------------------------------------------------------------------

LOOPBACK_CHECK = """
import socket
srv = socket.create_server(("127.0.0.1", 0))
c = socket.create_connection(srv.getsockname(), timeout=5)
a, _ = srv.accept()
c.sendall(b"ping")
print(a.recv(4).decode())
for host in ("10.1.2.3", "192.0.2.1"):
    s = socket.socket()
    s.settimeout(2)
    try:
        s.connect((host, 80))
        print("reached", host)
    except OSError as e:
        print("unreachable", e.errno)
"""


def test_loopback_works_and_nothing_else_routes(sandbox):
    r = sandbox.run(["/usr/bin/python3", "-c", LOOPBACK_CHECK], timeout=20)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split()
    assert lines[0] == "ping"
    assert "reached" not in lines
    links = sandbox.run(["ip", "-o", "link"], timeout=10).stdout.splitlines()
    assert len(links) == 1 and ": lo:" in links[0]


def test_host_loopback_is_not_reachable(sandbox):
    with socket.create_server(("127.0.0.1", 0)) as srv:
        port = srv.getsockname()[1]
        r = sandbox.run(["/usr/bin/python3", "-c",
                         f"import socket; socket.create_connection(('127.0.0.1', {port}), 2)"],
                        timeout=20)
    assert r.returncode != 0 and "ConnectionRefusedError" in r.stderr


def test_two_sandboxes_do_not_see_each_other():
    with Sandbox("left") as a, Sandbox("right") as b:
        a.run(["sh", "-c", "echo left > /tmp/who; echo left > /etc/config/who"], timeout=10)
        b.run(["sh", "-c", "echo right > /tmp/who"], timeout=10)
        a.spawn(["sleep", "1000"])
        assert a.read("/tmp/who") == "left\n" and b.read("/tmp/who") == "right\n"
        assert not b.exists("/etc/config/who")
        ps_b = b.run(["ps", "-e", "-o", "comm="], timeout=10).stdout.split()
        assert "sleep" not in ps_b
        a.spawn(["/usr/bin/python3", "-c", "import socket,time;"
                 "s=socket.create_server(('127.0.0.1', 47000));time.sleep(100)"])
        probe = ("import socket,sys,time\n"
                 "for _ in range(100):\n"
                 "    try: socket.create_connection(('127.0.0.1', 47000), 1); sys.exit(0)\n"
                 "    except OSError: time.sleep(0.05)\n"
                 "sys.exit(3)\n")
        assert a.run(["/usr/bin/python3", "-c", probe], timeout=20).returncode == 0
        # Same port in the other sandbox: nothing listens there.
        r = b.run(["/usr/bin/python3", "-c",
                   "import socket; socket.create_connection(('127.0.0.1', 47000), 1)"],
                  timeout=20)
        assert r.returncode != 0


# ---- syslog ---------------------------------------------------------------------------

PY_SYSLOG = ("import syslog; syslog.openlog('ferrox_master', syslog.LOG_PID, syslog.LOG_DAEMON);"
             "syslog.syslog(syslog.LOG_INFO, 'FERROX: two\\nlines')")


@pytest.mark.parametrize("argv, facility, severity, ident, has_pid, msg", [
    (["logger", "-t", "celld", "modem up"], 1, 5, "celld", False, "modem up"),
    (["logger", "-p", "local0.err", "-i", "-t", "portwatch", "tty: x"], 16, 3, "portwatch",
     True, "tty: x"),
    (["logger", "--rfc5424", "-p", "daemon.warning", "-t", "clockfeed", "set"], 3, 4,
     "clockfeed", False, "set"),
    (["/usr/bin/python3", "-c", PY_SYSLOG], 3, 6, "ferrox_master", True, "FERROX: two\nlines"),
])
def test_syslog_records(sandbox, argv, facility, severity, ident, has_pid, msg):
    assert sandbox.run(argv, timeout=10).returncode == 0
    rec = sandbox.wait_syslog(lambda r: r.ident == ident, timeout=5)
    assert (rec.facility, rec.severity, rec.msg) == (facility, severity, msg), rec.raw
    assert (rec.pid is not None) == has_pid, rec.raw
    assert len(sandbox.syslog()) == 1


def test_syslog_keeps_every_message_of_a_burst(sandbox):
    script = ("import syslog\n"
              "for i in range(500): syslog.syslog(syslog.LOG_INFO, 'burst %d' % i)\n")
    assert sandbox.run(["/usr/bin/python3", "-c", script], timeout=30).returncode == 0
    sandbox.wait_syslog("burst 499", timeout=10)
    assert [r.msg for r in sandbox.syslog()] == [f"burst {i}" for i in range(500)]


def test_syslog_holds_every_message_sent_before_the_call(sandbox):
    # No waiting: what a finished command logged must be there at once, every time.
    for i in range(20):
        r = sandbox.run(["logger", "-t", "exiting", f"round {i}"], timeout=10)
        assert r.returncode == 0
        assert sandbox.syslog()[-1].msg == f"round {i}"
    assert len(sandbox.syslog()) == 20


def test_syslog_is_kept_after_stop():
    sb = Sandbox("kept")
    sb.start()
    sb.run(["logger", "-t", "x", "last words"], timeout=10)
    sb.stop()
    assert [r.msg for r in sb.syslog()] == ["last words"]


def test_wait_syslog_times_out_with_the_log(sandbox):
    sandbox.run(["logger", "-t", "x", "something else"], timeout=10)
    with pytest.raises(TimeoutError, match="something else"):
        sandbox.wait_syslog("never sent", timeout=0.3)


@pytest.mark.parametrize("raw, expected", [
    ("<30>Dec 18 13:35:59 ferrox_master[12]: FERROX: x", (3, 6, "ferrox_master", 12, "FERROX: x")),
    ("<11>Jan  2 03:04:05 py: boom", (1, 3, "py", None, "boom")),
    ("<14>Jan  2 03:04:05 cf[3]: Failed to sync\n", (1, 6, "cf", 3, "Failed to sync")),
    ("<14>Jan  2 03:04:05 a[3]: two\nlines\n\x00", (1, 6, "a", 3, "two\nlines")),
    ("<134>1 2026-12-18T13:00:00Z host app 77 - - hi there", (16, 6, "app", 77, "hi there")),
    ("no header at all", (1, 5, "", None, "no header at all")),
    ('<14>1 2026-12-18T13:00:00Z h a - ID [x@1 k="v \\" ]"][y@2 z="1"] \ufeffmsg text',
     (1, 6, "a", None, "msg text")),
    ("<14>1 2026-12-18T13:00:00Z h a - - -", (1, 6, "a", None, "")),
    ("<13>Dec 18 13:35:59 :empty tag", (1, 5, "", None, ":empty tag")),
])
def test_parse_syslog(raw, expected):
    r = parse_syslog(raw)
    assert (r.facility, r.severity, r.ident, r.pid, r.msg) == expected
    assert r.raw == raw


# ---- fake programs --------------------------------------------------------------------

@pytest.mark.parametrize("exit_code, stdout, script", [
    (0, "", None),
    (3, "Usage: x\n", None),
    (0, "", "echo from-script >&2; exit 9"),
    (1, "it's \"quoted\" $HOME `x`\n", "touch /tmp/ran"),
])
def test_fake_program_behaviour(sandbox, exit_code, stdout, script):
    sandbox.fake_program("/usr/bin/ubus", exit_code=exit_code, stdout=stdout, script=script)
    r = sandbox.run(["ubus", "call", "network.interface", '{"a": "b c"}'], timeout=10)
    want_code = 9 if script and "exit 9" in script else exit_code
    assert r.returncode == want_code
    assert r.stdout == stdout
    if script and "from-script" in script:
        assert r.stderr == "from-script\n"
    if script and "touch" in script:
        assert sandbox.exists("/tmp/ran")
    calls = sandbox.calls()
    assert len(calls) == 1
    assert calls[0].path == "/usr/bin/ubus"
    assert calls[0].argv == ["/usr/bin/ubus", "call", "network.interface", '{"a": "b c"}']
    assert abs(calls[0].time - time.time()) < 30


def test_fake_program_calls_in_order_and_filtered(sandbox):
    sandbox.fake_program("/etc/init.d/celld")
    sandbox.fake_program("/usr/bin/killall")
    sandbox.run(["sh", "-c", "cd /tmp && /etc/init.d/celld stop; killall -9 x; "
                 "/etc/init.d/celld start"], timeout=10)
    assert [c.argv[1:] for c in sandbox.calls()] == [["stop"], ["-9", "x"], ["start"]]
    assert [c.argv[1] for c in sandbox.calls("/etc/init.d/celld")] == ["stop", "start"]
    assert sandbox.calls()[0].cwd == "/tmp"
    assert sandbox.calls("/usr/bin/nothing") == []


def test_fake_program_records_concurrent_calls(sandbox):
    sandbox.fake_program("/usr/bin/gsmctl", stdout="ok\n")
    r = sandbox.run(["sh", "-c", "for i in $(seq 1 40); do gsmctl -q $i >/dev/null & done; wait"],
                    timeout=30)
    assert r.returncode == 0
    calls = sandbox.wait_calls("/usr/bin/gsmctl", count=40, timeout=10)
    assert sorted(int(c.argv[2]) for c in calls) == list(range(1, 41))


# ---- pty pairs ------------------------------------------------------------------------

def test_pty_pair_carries_bytes_both_ways(sandbox):
    pair = sandbox.pty_pair("/dev/rs232", "/tmp/plc-end")
    assert sandbox.readlink("/dev/rs232").startswith("/dev/pts/")
    a = os.open(sandbox.host_path("/dev/rs232"), os.O_RDWR | os.O_NOCTTY)
    b = os.open(sandbox.host_path("/tmp/plc-end"), os.O_RDWR | os.O_NOCTTY)
    try:
        # Raw: control bytes, CR/LF and 0xff pass unchanged, nothing is echoed.
        for src, dst, data in ((a, b, bytes(range(256))), (b, a, b"\r\n\x03\x11\x13\x7f\xff")):
            os.write(src, data)
            got = b""
            deadline = time.monotonic() + 5
            while len(got) < len(data) and time.monotonic() < deadline:
                got += os.read(dst, 4096)
            assert got == data
    finally:
        os.close(a)
        os.close(b)
    # A program inside sees the same device through the link.
    r = sandbox.run(["sh", "-c", "test -c /dev/rs232 && echo tty"], timeout=10)
    assert r.stdout == "tty\n"
    pair.stop()
    assert pair.proc.poll() is not None


ORPHAN = """
import os, sys, time
sys.path.insert(0, sys.argv[1])
from testbed.sandbox import Sandbox
sb = Sandbox("orphan")
sb.start()
sb.spawn(["sleep", "1000"])
print(sb.init_pid, os.stat(f"/proc/{sb.init_pid}/ns/pid").st_ino, sb.workdir, flush=True)
time.sleep(1000)
"""


def test_sandbox_dies_with_a_killed_test_process(repo_root):
    # SIGKILL leaves no chance for finalizers; the parent-death signal must do it.
    p = subprocess.Popen(["/usr/bin/python3", "-c", ORPHAN, repo_root], stdout=subprocess.PIPE,
                         text=True)
    try:
        init_pid, ns, workdir = p.stdout.readline().split()
        ns = int(ns)
        assert _wait_until(lambda: len(_procs_in_pid_ns(ns)) >= 2)
    finally:
        p.kill()
        p.wait()
    assert _wait_until(lambda: not _procs_in_pid_ns(ns)), _procs_in_pid_ns(ns)
    # Its work dir is left behind; the next start removes it once it is old enough.
    assert os.path.isdir(workdir)
    with Sandbox("fresh") as sb:
        assert os.path.isdir(workdir), "a young work dir may belong to a starting sandbox"
        live = sb.workdir
    old = time.time() - 3600
    os.utime(workdir, (old, old))
    with Sandbox("next") as sb:
        assert not os.path.exists(workdir)
        assert os.path.isdir(sb.workdir) and sb.workdir != live


SET_CLOCK = """
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
tv = (ctypes.c_long * 2)(978307200, 250000)
rc = libc.settimeofday(tv, None)
ts = (ctypes.c_long * 2)(978307201, 999999999)
rc2 = libc.clock_settime(0, ts)
print(rc, rc2, ctypes.get_errno())
"""


@pytest.mark.parametrize("fail_errno, expected", [(None, "0 0 0"), (1, "-1 -1 1")])
def test_settime_shim_records_instead_of_setting(sandbox, fail_errno, expected):
    before = time.time()
    r = sandbox.run(["/usr/bin/python3", "-c", SET_CLOCK], timeout=30,
                    env=sandbox.settime_shim(fail_errno))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == expected
    assert sandbox.clock_sets() == [("settimeofday", 978307200, 250000),
                                    ("clock_settime", 978307201, 999999)]
    assert abs(time.time() - before) < 60
