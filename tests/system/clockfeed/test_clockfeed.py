"""clockfeed, the real binary in the router sandbox, against the fake modem daemon.

settimeofday is intercepted by a preloaded recorder (clockfeed/tests/settime_shim.c), so
the machine's clock is never touched; the sandbox also drops CAP_SYS_TIME. The recorder
also gives clockfeed a clock that reads what was set, starting where a test says
(CLOCKFEED_TEST_CLOCK_START): a modem time more than a day from it needs two readings.
"""

import calendar
import errno
import json
import os
import re
import signal
import subprocess
import threading
import time

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
FAKE_CELLD = os.path.join(REPO, "testbed", "fake_celld.py")
SHIM_SRC = os.path.join(REPO, "clockfeed", "tests", "settime_shim.c")
CELLD_SOCK = "/tmp/celld.sock"
CELLD_LOG = "/tmp/celld.log"
ANSWERS = "/tmp/celld-answers.json"
SETTIME_LOG = "/tmp/settime.log"
# A zone with daylight saving: local time is UTC+2 in winter, UTC+3 in summer.
TZ = "EET-2EEST,M3.5.0/3,M10.5.0/4"
PREFIX = re.compile(r"^clockfeed\[([\w.]+\.cpp):(\d+)\]: (.*)$")
# Next year's dates: clockfeed refuses a time before its own build date.
YEAR = time.gmtime().tm_year + 1
SUMMER_TIME = f"{YEAR}-07-15 12:34:56"
SUMMER_EPOCH = calendar.timegm((YEAR, 7, 15, 12, 34, 56)) - 3 * 3600
WINTER_TIME = f"{YEAR}-01-15 08:00:00"
WINTER_EPOCH = calendar.timegm((YEAR, 1, 15, 8, 0, 0)) - 2 * 3600
# Another local user of the router (nobody).
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# Run as nobody while celld is down: binds the daemon's path with a backlog of one and fills
# it, so a connect without a time-out waits there for ever.
FULL_BACKLOG = """
import os, socket, time
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind("/tmp/celld.sock")
srv.listen(0)
held = []
while True:
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.setblocking(False)
    try:
        c.connect("/tmp/celld.sock")
    except BlockingIOError:
        break
    held.append(c)
open("/tmp/backlog-full", "w").close()
time.sleep(120)
"""


# The programs print their C library's words for a system error; musl (FERROX_BIN_LIBC=musl:
# the binary dir is a musl build) words some differently from glibc.
MUSL_STRERROR = {errno.ETIMEDOUT: "Operation timed out"}


def strerror(code):
    if os.environ.get("FERROX_BIN_LIBC") == "musl":
        return MUSL_STRERROR.get(code, os.strerror(code))
    return os.strerror(code)


def config(enabled="'true'", interval="'3600'"):
    lines = ["config ntpclient 'main'"]
    if enabled is not None:
        lines.append(f"\toption enabled {enabled}")
    if interval is not None:
        lines.append(f"\toption interval {interval}")
    return "\n".join(lines) + "\n"


def wait_until(predicate, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def host_shim(sb):
    """The recorder built for this machine, in the sandbox's record dir; its path inside."""
    built = os.path.join(sb.workdir, "rec", "clockfeed_settime_shim.so")
    if not os.path.exists(built):
        cc = subprocess.run(["cc", "-O2", "-Wall", "-Werror", "-shared", "-fPIC", "-o", built,
                             SHIM_SRC], capture_output=True, text=True, timeout=60)
        assert cc.returncode == 0, cc.stderr
    return "/run/testbed/clockfeed_settime_shim.so"


class Clockfeed:
    """The running binary: stdout lines with their arrival times, gathered as they come.
    Its clock is the preloaded recorder's: for a cross build run under an emulator (the
    static musl one loads nothing), the recorder built for this machine goes into the
    emulator, which makes the program's clock calls through this machine's C library."""

    def __init__(self, sb, env_extra=None, clock=None):
        if sb.emulated():
            shim_path = host_shim(sb)
        else:
            shim_path = os.path.normpath(os.path.join(
                os.path.dirname(sb.bin("clockfeed")), "..", "lib", "libclockfeed_settime_shim.so"))
            if not os.path.exists(shim_path):
                pytest.fail(f"settimeofday recorder not built: {shim_path}", pytrace=False)
        env = {"LD_PRELOAD": shim_path, "CLOCKFEED_TEST_SETTIME_LOG": SETTIME_LOG, "TZ": TZ}
        if clock is not None:
            env["CLOCKFEED_TEST_CLOCK_START"] = str(clock)
        env.update(env_extra or {})
        self.lines = []
        self.started = time.time()
        self.proc = sb.popen([sb.bin("clockfeed")], env=env, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append((time.time(), line))

    def texts(self):
        return [PREFIX.match(line.rstrip("\n")).group(3) for _, line in list(self.lines)]

    def wait_text(self, text, timeout=10.0):
        """Waits for a message: the exact text, or one that a compiled pattern matches whole."""
        if isinstance(text, re.Pattern):
            seen = lambda: any(text.fullmatch(t) for t in self.texts())  # noqa: E731
        else:
            seen = lambda: text in self.texts()  # noqa: E731
        if not wait_until(seen, timeout):
            raise AssertionError(f"no {text!r} within {timeout}s: {self.texts()}")

    def finish(self, timeout=15.0):
        """Waits for the end, SIGTERM first when it still runs; (status, stderr)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait_end(timeout, "after SIGTERM")

    def wait_end(self, timeout, what):
        """Waits for the end without a signal of its own; (status, stderr). The bound is
        generous: a sanitizer build checks for leaks on its way out."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"clockfeed still running {timeout}s {what}")
        self.reader.join(2)
        return self.proc.returncode, self.proc.stderr.read()


def socket_inode(sb):
    try:
        return os.stat(sb.host_path(CELLD_SOCK)).st_ino
    except FileNotFoundError:
        return None


def start_celld(sb, answers, mode="ok"):
    sb.write(ANSWERS, json.dumps(answers))
    # A socket already at the path (a planted one) is not the new daemon's: wait for the
    # daemon's own, which it renames into place once it listens.
    before = socket_inode(sb)
    sb.spawn(["/usr/bin/python3", FAKE_CELLD, "--socket", CELLD_SOCK, "--no-defaults",
              "--answers", ANSWERS, "--log", CELLD_LOG, "--mode", mode])
    assert wait_until(lambda: socket_inode(sb) not in (None, before), 5.0), \
        "fake celld did not come up"


def queries(sb):
    if not sb.exists(CELLD_LOG):
        return []
    out = []
    for line in sb.read(CELLD_LOG).splitlines():
        stamp, _, query = line.partition(" ")
        out.append((float(stamp), query))
    return out


def clock_sets(sb):
    """[(seconds, microseconds)] of every clock set, in call order."""
    if not sb.exists(SETTIME_LOG):
        return []
    return [tuple(int(x) for x in line.split()) for line in sb.read(SETTIME_LOG).splitlines()]


@pytest.mark.parametrize("modem_time,epoch", [(SUMMER_TIME, SUMMER_EPOCH),
                                              (WINTER_TIME, WINTER_EPOCH)])
def test_first_sync_sets_clock_to_modem_local_time(sandbox, modem_time, epoch):
    sb = sandbox
    sb.write_config("ntpclient", config("'true'", "'3600'"))
    start_celld(sb, {"modem_time 2": modem_time})
    cf = Clockfeed(sb, clock=epoch - 600)
    assert wait_until(lambda: clock_sets(sb), 10.0), f"clock never set: {cf.texts()}"
    first = queries(sb)[0]
    assert first[1] == "modem_time 2"
    # 10 ms after start, plus starting the process in the sandbox on a busy machine (a
    # sanitizer build on two loaded cores); the next sync would be an hour later.
    assert first[0] - cf.started < 4.0
    assert clock_sets(sb) == [(epoch, 0)]
    time.sleep(1.5)  # the next sync is an hour away
    assert len(queries(sb)) == 1
    status, stderr = cf.finish()
    assert status == 1
    assert cf.texts() == ["Starting modem time sync"]
    assert all(PREFIX.match(line.rstrip("\n")) for _, line in cf.lines)
    assert stderr == ""


@pytest.mark.parametrize("interval,seconds", [("'1'", 1.0), ("'2min'", 2.0)])
def test_next_sync_comes_one_interval_later(sandbox, interval, seconds):
    sb = sandbox
    sb.write_config("ntpclient", config("'1'", interval))
    start_celld(sb, {"modem_time 2": SUMMER_TIME})
    cf = Clockfeed(sb, clock=SUMMER_EPOCH - 600)
    got = wait_until(lambda: len(queries(sb)) >= 3 and queries(sb), 3 * seconds + 4)
    assert got, f"fewer than three queries: {queries(sb)}"
    stamps = [t for t, _ in got[:3]]
    for gap in (stamps[1] - stamps[0], stamps[2] - stamps[1]):
        assert seconds - 0.1 <= gap < seconds + 0.8
    # The third clock set follows its query's answer: wait for it, not just for the query.
    sets = wait_until(lambda: len(clock_sets(sb)) >= 3 and clock_sets(sb), 10.0)
    assert sets and sets[:3] == [(SUMMER_EPOCH, 0)] * 3, clock_sets(sb)
    assert cf.finish()[0] == 1


@pytest.mark.parametrize("enabled", ["'yes'", "'True'", None])
def test_sync_off_makes_no_query(sandbox, enabled):
    sb = sandbox
    sb.write_config("ntpclient", config(enabled, "'60'"))
    start_celld(sb, {"modem_time 2": SUMMER_TIME})
    cf = Clockfeed(sb)
    # Flushed at once: readable while the service still idles in its loop.
    cf.wait_text("Failed to handle section reading")
    time.sleep(0.5)
    assert cf.proc.poll() is None
    assert queries(sb) == []
    status, _ = cf.finish()
    assert status == 1
    assert cf.texts() == ["Starting modem time sync", "Time sync is disabled",
                          "Failed to handle section reading"]
    assert clock_sets(sb) == []


def test_missing_interval_makes_no_query(sandbox):
    sb = sandbox
    sb.write_config("ntpclient", config("'1'", None))
    start_celld(sb, {"modem_time 2": SUMMER_TIME})
    cf = Clockfeed(sb)
    cf.wait_text("Failed to handle section reading")
    time.sleep(0.5)
    assert queries(sb) == []
    assert cf.finish()[0] == 1
    assert cf.texts() == ["Starting modem time sync", "Failed to find interval option",
                          "Failed to handle section reading"]


def test_no_modem_daemon_ends_with_status_1(sandbox):
    sb = sandbox
    sb.write_config("ntpclient", config("'1'", "'60'"))
    cf = Clockfeed(sb)
    try:
        cf.proc.wait(15)
    except subprocess.TimeoutExpired:
        pass
    status, stderr = cf.finish()
    assert status == 1
    assert cf.texts() == ["Starting modem time sync", "Failed to connect to celld socket"]
    assert stderr == f"Cannot connect to unix socket: {strerror(errno.ENOENT)}\n"
    assert clock_sets(sb) == []


@pytest.mark.parametrize("answer,mode,message", [
    ({"text": "no network time", "status": 3}, "ok",
     "Failed to get operator time err: no network time"),
    ("", "garbage", "Failed to get operator time err: "),
    ("", "hang", "Failed to get operator time err: "),
    ("not a time at all", "ok", "Failed to parse operator time: not a time at all"),
    # Crafted answers: the whole answer must be one real date and time, not before the build.
    (SUMMER_TIME + " and more", "ok", f"Failed to parse operator time: {SUMMER_TIME} and more"),
    (SUMMER_TIME + "0", "ok", f"Failed to parse operator time: {SUMMER_TIME}0"),
    (f"{YEAR}-02-30 10:00:00", "ok", f"Failed to parse operator time: {YEAR}-02-30 10:00:00"),
    ("1999-01-01 00:00:00", "ok", re.compile(
        r"Refusing operator time 1999-01-01 00:00:00: before the build date \d{4}-\d\d-\d\d")),
])
def test_failed_query_leaves_clock_and_schedule(sandbox, answer, mode, message):
    sb = sandbox
    sb.write_config("ntpclient", config("'1'", "'1'"))
    start_celld(sb, {"modem_time 2": answer}, mode)
    cf = Clockfeed(sb)
    # A hung daemon costs the query's 2 s time-out on top of the interval.
    slack = 2.8 if mode == "hang" else 0.8
    got = wait_until(lambda: len(queries(sb)) >= 2 and queries(sb), 8.0)
    assert got, f"no second query: {queries(sb)} {cf.texts()}"
    gap = got[1][0] - got[0][0]
    assert 0.9 <= gap < 1.0 + slack
    cf.wait_text(message)
    assert cf.proc.poll() is None
    assert clock_sets(sb) == []
    status, stderr = cf.finish()
    assert status == 1
    assert stderr == ""


def test_planted_socket_with_full_backlog_cannot_hold_the_service(sandbox):
    sb = sandbox
    sb.write_config("ntpclient", config("'1'", "'3600'"))
    squatter = sb.popen(NOBODY + ["/usr/bin/python3", "-I", "-S", "-c", FULL_BACKLOG],
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert wait_until(lambda: sb.exists("/tmp/backlog-full") or squatter.poll() is not None,
                      5.0) and squatter.poll() is None, squatter.stderr.read()
    cf = Clockfeed(sb)
    # The bounded connect gives up (2 s); procd then restarts the service.
    try:
        cf.proc.wait(6)
    except subprocess.TimeoutExpired:
        pass
    assert cf.proc.poll() is not None, "clockfeed still stuck connecting to the planted socket"
    status, stderr = cf.finish()
    assert status == 1
    assert cf.texts() == ["Starting modem time sync", "Failed to connect to celld socket"]
    assert stderr == f"Cannot connect to unix socket: {strerror(errno.ETIMEDOUT)}\n"
    assert clock_sets(sb) == []
    # celld comes back (binding its path anew): the restarted service syncs at once.
    start_celld(sb, {"modem_time 2": SUMMER_TIME})
    again = Clockfeed(sb, clock=SUMMER_EPOCH + 600)
    assert wait_until(lambda: clock_sets(sb), 5.0), f"clock never set: {again.texts()}"
    assert clock_sets(sb) == [(SUMMER_EPOCH, 0)]
    assert again.finish()[0] == 1


def test_clock_setting_refused_is_reported(sandbox):
    sb = sandbox
    sb.write_config("ntpclient", config("'1'", "'3600'"))
    start_celld(sb, {"modem_time 2": SUMMER_TIME})
    cf = Clockfeed(sb, {"CLOCKFEED_TEST_SETTIME_FAIL": "1"}, clock=SUMMER_EPOCH - 600)
    cf.wait_text("Failed to operator station sync the time")
    assert cf.proc.poll() is None
    assert cf.finish()[0] == 1


@pytest.mark.parametrize("text", [config("'1'", "'0'"), config("'1'", "'-30'"),
                                  "config other 'x'\n\toption enabled '1'\n"])
def test_non_positive_interval_syncs_once(sandbox, text):
    sb = sandbox
    sb.write_config("ntpclient", text)
    start_celld(sb, {"modem_time 2": WINTER_TIME})
    cf = Clockfeed(sb, clock=WINTER_EPOCH - 600)
    assert wait_until(lambda: clock_sets(sb), 10.0), f"no sync at start: {cf.texts()}"
    time.sleep(1.0)  # without the guard this is thousands of queries
    assert len(queries(sb)) == 1
    assert clock_sets(sb) == [(WINTER_EPOCH, 0)]
    assert cf.proc.poll() is None
    assert cf.finish()[0] == 1
    texts = cf.texts()
    assert len(texts) == 2 and re.fullmatch(
        r"Sync interval of -?\d+ ms is not positive, syncing once at start only", texts[1])


def test_sigint_also_ends_with_status_1(sandbox):
    sb = sandbox
    sb.write_config("ntpclient", config("'1'", "'3600'"))
    start_celld(sb, {"modem_time 2": SUMMER_TIME})
    cf = Clockfeed(sb, clock=SUMMER_EPOCH - 600)
    assert wait_until(lambda: clock_sets(sb), 10.0)
    cf.proc.send_signal(signal.SIGINT)
    # SIGINT alone must end it: a SIGTERM sent after it would race the handlers being put
    # back on the way out (and would end the run even if SIGINT had been ignored).
    assert cf.wait_end(15.0, "after SIGINT")[0] == 1


DAY = 86400
LIMIT = re.compile(r"after \d{4}-\d\d-\d\d, 20 years past the build date")


@pytest.mark.parametrize("modem_time", ["2099-06-01 12:00:00", "2106-02-07 06:28:16",
                                        "9999-06-01 00:00:00"])
def test_times_beyond_twenty_years_are_refused(sandbox, modem_time):
    sb = sandbox
    sb.write_config("ntpclient", config("'1'", "'1'"))
    # A modem clock that runs on: two readings of it agree, and it is still refused.
    start_celld(sb, {"modem_time 2": {"text": modem_time, "advance": True}})
    cf = Clockfeed(sb)
    got = wait_until(lambda: len(queries(sb)) >= 3 and queries(sb), 8.0)
    assert got, f"fewer than three queries: {queries(sb)} {cf.texts()}"
    day = re.escape(modem_time[:17])
    cf.wait_text(re.compile(rf"Refusing operator time {day}\d\d: {LIMIT.pattern}"))
    assert clock_sets(sb) == []
    assert not any(t.startswith("Holding") for t in cf.texts()), cf.texts()
    assert cf.finish()[0] == 1


@pytest.mark.parametrize("interval,confirm_s", [("'3600'", 10.0), ("'2'", 2.0)])
@pytest.mark.parametrize("step_days", [2, -2])
def test_large_step_set_only_after_a_second_reading_agrees(sandbox, interval, confirm_s,
                                                           step_days):
    sb = sandbox
    sb.write_config("ntpclient", config("'1'", interval))
    start_celld(sb, {"modem_time 2": {"text": SUMMER_TIME, "advance": True}})
    cf = Clockfeed(sb, clock=SUMMER_EPOCH - step_days * DAY)
    cf.wait_text(f"Holding operator time {SUMMER_TIME}: {step_days * DAY} s from the clock, "
                 f"confirming it in {int(confirm_s * 1000)} ms")
    assert clock_sets(sb) == [], "set from one reading"
    sets = wait_until(lambda: clock_sets(sb), confirm_s + 5.0)
    assert sets, f"never set: {cf.texts()}"
    got = queries(sb)
    assert len(got) == 2
    gap = got[1][0] - got[0][0]
    assert confirm_s - 0.1 <= gap < confirm_s + 0.8
    # The second reading, the modem's clock having run on meanwhile.
    assert len(sets) == 1 and abs(sets[0][0] - (SUMMER_EPOCH + gap)) <= 1.5, (sets, gap)
    assert sets[0][1] == 0
    texts = cf.texts()
    assert len(texts) == 2 and texts[1].startswith("Holding"), texts
    assert cf.finish()[0] == 1


def test_a_stalled_modem_clock_is_never_taken(sandbox):
    sb = sandbox
    sb.write_config("ntpclient", config("'1'", "'4'"))
    start_celld(sb, {"modem_time 2": SUMMER_TIME})  # the same answer every time
    cf = Clockfeed(sb, clock=SUMMER_EPOCH - 2 * DAY)
    cf.wait_text(re.compile(rf"Refusing operator time {SUMMER_TIME}: it moved 0 s in 4\d\d\d ms "
                            r"since the reading it should confirm"), timeout=12.0)
    # The pair is gone: the next reading is held anew, never set.
    got = wait_until(lambda: len(queries(sb)) >= 3 and queries(sb), 8.0)
    assert got, queries(sb)
    time.sleep(0.5)
    assert clock_sets(sb) == []
    assert cf.finish()[0] == 1
    assert [t.split(":")[0] for t in cf.texts()[1:4]] == [
        f"Holding operator time {SUMMER_TIME[:13]}", f"Refusing operator time {SUMMER_TIME[:13]}",
        f"Holding operator time {SUMMER_TIME[:13]}"], cf.texts()


def test_a_jump_between_the_readings_refuses_both(sandbox):
    sb = sandbox
    sb.write_config("ntpclient", config("'1'", "'3'"))
    start_celld(sb, {"modem_time 2": {"text": SUMMER_TIME, "advance": True}})
    cf = Clockfeed(sb, clock=SUMMER_EPOCH - 2 * DAY)
    cf.wait_text(re.compile(rf"Holding operator time {SUMMER_TIME}: .*"))
    later = f"{YEAR}-07-16 12:34:56"  # a day on from the first reading
    sb.write(ANSWERS, json.dumps({"modem_time 2": {"text": later, "advance": True}}))
    cf.wait_text(re.compile(rf"Refusing operator time {later}: it moved 86400 s in 3\d\d\d ms "
                            r"since the reading it should confirm"), timeout=8.0)
    assert clock_sets(sb) == []
    # A fresh pair of the new time agrees: then it is set.
    sets = wait_until(lambda: clock_sets(sb), 10.0)
    assert sets and abs(sets[0][0] - (SUMMER_EPOCH + DAY + 6)) <= 2, (sets, cf.texts())
    assert len(queries(sb)) == 4, queries(sb)
    assert cf.finish()[0] == 1
