"""The debug switch, the log identity, the watchdog stop and the ubus client."""

import subprocess
import time

import pytest

from portwatch_harness import (KILLALL, as_nobody, as_nobody_in_background, calls, messages,
                               prepare, run)
from test_modems import BY_LABEL, modem_event, setup_router

LOG_LOCAL1, LOG_CRIT, LOG_ERR, LOG_INFO = 17, 2, 3, 6

# Holds a lock on /tmp/watchdog for argv[1] seconds: a write lock (the watchdog at work), or
# with argv[2] "read" a read lock, which any user who can read the file may take.
HOLD_LOCK = """
import fcntl, os, sys, time
read = len(sys.argv) > 2 and sys.argv[2] == "read"
fd = os.open("/tmp/watchdog", os.O_RDONLY if read else os.O_WRONLY)
fcntl.lockf(fd, fcntl.LOCK_SH if read else fcntl.LOCK_EX)
open("/tmp/locked", "w").close()
time.sleep(float(sys.argv[1]))
with open("/tmp/released", "w") as f:
    f.write(repr(time.time()))
os.close(fd)
"""


def no_role_event():
    return modem_event(BY_LABEL["Telit LE910"], "1")


def wait_locked(sandbox, holder):
    deadline = time.monotonic() + 5
    while not sandbox.exists("/tmp/locked"):
        assert time.monotonic() < deadline and holder.poll() is None, "lock holder did not start"
        time.sleep(0.02)


def assert_port_set_up(sandbox):
    """The command port's own work went on: link made, modem daemon restarted."""
    assert sandbox.readlink("/dev/modem_cmd") == "/dev/ttyUSB4"
    assert calls(sandbox, "/etc/init.d/celld") == [("/etc/init.d/celld", "restart")]


@pytest.mark.parametrize("value,debug_on,complaint", [
    ("1", True, None), ("on", True, None), ("true", True, None), ("enabled", True, None),
    ("yes", False, None), ("2", False, None), ("ON", False, None), ("0", False, None),
    ("", False, None),
    ("enabled-and-more", False, "uci result unexpectedly too big. chek_debug()"),
    (None, False, "Failed to get uci value . chek_debug()"),
])
def test_debug_switch(sandbox, value, debug_on, complaint):
    setup_router(sandbox)
    text = "config system 'system'\n\toption hostname 'router'\n"
    if value is not None:
        text += f"\toption enable_hotplug_log '{value}'\n"
    sandbox.write_config("system", text)
    ev = no_role_event()
    prepare(sandbox, ev)
    p, recs = run(sandbox, ev)
    assert p.returncode == 0
    got = messages(recs)
    assert ("first login: 0" in got) == debug_on
    assert ("Waiting for quorvel to end working" in got) == debug_on
    assert ("Product VID/PID: 1bc7/1201" in got) == debug_on
    # The log is open before the switch is read: its complaints carry the run's facility.
    errs = [(r.msg, r.facility) for r in recs if r.severity == LOG_ERR and "chek_debug" in r.msg]
    assert errs == ([(complaint, LOG_LOCAL1)] if complaint else [])
    assert calls(sandbox) == [(KILLALL, "quorvel")]  # the switch changes only the log


def test_log_identity(sandbox):
    setup_router(sandbox)
    ev = no_role_event()
    prepare(sandbox, ev)
    p, recs = run(sandbox, ev)
    assert p.returncode == 0 and recs
    assert {(r.facility, r.ident) for r in recs} == {(LOG_LOCAL1, "portwatch")}
    assert len({r.pid for r in recs}) == 1 and recs[0].pid is not None


def test_watchdog_stop_waits_for_the_lock(sandbox):
    setup_router(sandbox)
    ev = no_role_event()
    prepare(sandbox, ev)
    holder = sandbox.popen(["/usr/bin/python3", "-c", HOLD_LOCK, "1.0"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_locked(sandbox, holder)
    started = time.monotonic()
    p, recs = run(sandbox, ev)
    waited = time.monotonic() - started
    holder.wait(5)
    assert p.returncode == 0
    assert waited >= 0.7
    released = float(sandbox.read("/tmp/released"))
    killed = sandbox.calls(KILLALL)
    assert len(killed) == 1 and killed[0].argv[1:] == ["quorvel"]
    assert killed[0].time >= released


def test_watchdog_read_lock_of_another_user_does_not_hold_us(sandbox):
    setup_router(sandbox)
    ev = modem_event(BY_LABEL["Telit LE910"], "4")
    prepare(sandbox, ev)  # /tmp/watchdog: root's, mode 644
    holder = as_nobody_in_background(sandbox, HOLD_LOCK, "60", "read")
    wait_locked(sandbox, holder)
    started = time.monotonic()
    p, _ = run(sandbox, ev, timeout=8)
    assert time.monotonic() - started < 5
    assert p.returncode == 0
    assert calls(sandbox, KILLALL) == [(KILLALL, "quorvel")]
    assert_port_set_up(sandbox)


NOT_OURS = "/tmp/watchdog is not a regular file owned by root; quorvel not stopped"


@pytest.mark.parametrize("plant,message", [
    ("os.mkfifo(P, 0o666)", NOT_OURS),
    # Its owner could hold a write lock on it for ever.
    ("fd = os.open(P, os.O_WRONLY | os.O_CREAT, 0o666); os.fchmod(fd, 0o666)", NOT_OURS),
    ("os.symlink('/etc/quorvel.conf', P)", "Failed to open /tmp/watchdog"),
])
def test_watchdog_file_planted_by_another_user(sandbox, plant, message):
    setup_router(sandbox)
    sandbox.write("/etc/quorvel.conf", "")
    ev = modem_event(BY_LABEL["Telit LE910"], "4")
    prepare(sandbox, ev, watchdog=False)
    made = as_nobody(sandbox, f"import os\nP = '/tmp/watchdog'\n{plant}\n")
    assert made.returncode == 0, made.stderr
    p, recs = run(sandbox, ev, timeout=8)  # opening a FIFO for writing would block for ever
    assert p.returncode == 0
    assert calls(sandbox, KILLALL) == []
    assert [r.severity for r in recs if r.msg == message] == [LOG_ERR]
    assert_port_set_up(sandbox)


def test_watchdog_stop_gives_up_after_ten_seconds(sandbox):
    setup_router(sandbox)
    ev = modem_event(BY_LABEL["Telit LE910"], "4")
    prepare(sandbox, ev)
    holder = sandbox.popen(["/usr/bin/python3", "-c", HOLD_LOCK, "60"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_locked(sandbox, holder)
    started = time.monotonic()
    p, recs = run(sandbox, ev, timeout=16)
    waited = time.monotonic() - started
    assert p.returncode == 0
    assert 9.5 <= waited < 14
    assert calls(sandbox, KILLALL) == []
    gave_up = "/tmp/watchdog still locked after 10 s; quorvel not stopped"
    assert [r.severity for r in recs if r.msg == gave_up] == [LOG_ERR]
    assert_port_set_up(sandbox)


def test_watchdog_stop_without_lock_file(sandbox):
    m = BY_LABEL["Telit LE910"]
    setup_router(sandbox)
    ev = modem_event(m, "4")
    prepare(sandbox, ev, watchdog=False)
    p, recs = run(sandbox, ev)
    assert p.returncode == 0
    assert calls(sandbox, KILLALL) == []
    fail = [r for r in recs if r.msg == "Failed to open /tmp/watchdog"]
    assert len(fail) == 1 and fail[0].severity == LOG_ERR
    # The rest of the port's work goes on.
    assert calls(sandbox) == [("/etc/init.d/celld", "restart")]


def test_failing_killall_is_logged_and_ignored(sandbox):
    setup_router(sandbox)
    ev = no_role_event()
    prepare(sandbox, ev, exit_codes={"killall": 1})
    p, recs = run(sandbox, ev)
    assert p.returncode == 0
    assert [r.severity for r in recs if r.msg == "kill_quorvel returned 1"] == [LOG_ERR]


@pytest.mark.parametrize("label,port", [("Telit LE910", "5"), ("Sierra MC7354", "3")])
def test_ubus_client_missing(sandbox, label, port):
    """Notifications that are sent once: the failure is logged and the run goes on."""
    m = BY_LABEL[label]
    setup_router(sandbox)
    ev = modem_event(m, port)
    prepare(sandbox, ev, ubus=False)
    p, recs = run(sandbox, ev)
    assert p.returncode == 0
    fail = [r for r in recs if r.msg == "Failed to connect to ubusp"]
    assert len(fail) == 1 and fail[0].severity == LOG_CRIT
