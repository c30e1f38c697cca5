"""The demo as a user runs it (its own sandbox, not the fixture's): what it shows from the
whole plant, and that it leaves nothing behind, whether it ends by its duration, by a Ctrl-C
to its process group or by a SIGTERM."""

import io
import os
import re
import signal
import subprocess
import threading
import time

import pytest

from testbed.demo import show

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
DEMO = os.path.join(REPO, "testbed", "demo", "run.py")
PY = "/usr/bin/python3"
LINE = re.compile(r"^\+\s*(\d+\.\d)s (\S+(?: \S+)?)\s*\| (.*)$")
TAGS = {"press": ["tag.101", "tag.102", "tag.103"],
        "boiler": ["tag.201", "tag.202", "tag.203", "tag.204"],
        "kiln": ["tag.301", "tag.302"], "mixer": ["tag.401", "tag.402", "tag.403"]}
EXIT_TIMEOUT = 30  # seconds from a stop signal to the demo's exit


class Demo:
    """run.py in a session of its own (as a terminal's foreground job is its own group), its
    output collected line by line."""

    def __init__(self, args, tmpdir, **env):
        os.makedirs(tmpdir, exist_ok=True)
        self.tmpdir = tmpdir
        self.proc = subprocess.Popen([PY, DEMO, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, start_new_session=True,
                                     env=dict(os.environ, TMPDIR=tmpdir, **env))
        self.lines = []
        self.cond = threading.Condition()
        self.hang_up = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                if self.hang_up:
                    break
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        self.proc.stdout.close()

    def events(self):
        """(seconds, source, text) of every well-formed line so far."""
        with self.cond:
            return self.events_locked()

    def wait(self, pred, timeout, what):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not pred(self.events_locked()):
                left = deadline - time.monotonic()
                assert left > 0 and self.proc.poll() is None, \
                    "no %s in %ss:\n%s" % (what, timeout, "\n".join(self.lines))
                self.cond.wait(min(left, 0.2))

    def events_locked(self):
        return [(float(m[1]), m[2], m[3]) for m in map(LINE.match, self.lines) if m]

    def finish(self, timeout):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            raise AssertionError("demo still running after %ss:\n%s"
                                 % (timeout, "\n".join(self.lines)))
        time.sleep(0.1)  # the reader takes the last lines
        return self.proc.returncode

    def output(self):
        with self.cond:
            return "\n".join(self.lines)


def telemetry(events, name):
    return [(t, text) for t, src, text in events if src == "telemetry" and text.split()[0] == name]


def all_four_reporting(events):
    return all(telemetry(events, name) for name in TAGS)


def process_tree(root):
    """{pid: start time} of every live descendant of root (host PIDs)."""
    parent, start = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parent[int(entry)], start[int(entry)] = int(fields[1]), fields[19]
    tree, todo = {}, [root]
    while todo:
        pid = todo.pop()
        for child, ppid in parent.items():
            if ppid == pid and child not in tree:
                tree[child] = start[child]
                todo.append(child)
    return tree


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def still_alive(tree):
    alive = []
    for pid, started in tree.items():
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[19] == started:
                    alive.append(pid)
        except OSError:
            pass
    return alive


def session_members(sid):
    """PIDs in the session the demo leads: everything it started, however deep, unless a
    process left the session (none of the plant's do)."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                if int(f.read().rsplit(")", 1)[1].split()[3]) == sid:
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return found


def mounts():
    with open("/proc/self/mountinfo") as f:
        return set(f.read().splitlines())


def snapshot_plant(demo, *programs):
    """The demo's processes while the plant runs; the named programs must be among them, or
    the check of what is left afterwards would prove nothing."""
    tree = process_tree(demo.proc.pid)
    commands = [cmdline(pid) for pid in tree]
    for program in programs:
        assert any(program in c for c in commands), (program, commands)
    assert set(tree) <= set(session_members(demo.proc.pid))
    return tree


def snapshot_running(demo):
    return snapshot_plant(demo, "ferrox_master", "socat", "mosquitto", "modbus_plc.py",
                          "ferrox_plc.py", "fake_celld.py")


def assert_clean_stop(demo, tree, mounts_before, read_to_the_end=True):
    events = demo.events()
    workdir = [re.search(r"work dir (\S+?)\)", text) for _, src, text in events if src == "demo"]
    workdir = [m[1] for m in workdir if m]
    assert workdir and workdir[0].startswith("/tmp/ferrox-sb-demo-"), demo.output()
    assert not os.path.exists(workdir[0])
    # A killed process can stay a moment as an exiting zombie while the kernel tears down
    # the sandbox's PID namespace; what counts is that it goes without anyone's help.
    deadline = time.monotonic() + 10
    while (still_alive(tree) or session_members(demo.proc.pid)) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert still_alive(tree) == [], [cmdline(p) for p in still_alive(tree)]
    assert session_members(demo.proc.pid) == []
    assert mounts() - mounts_before == set()
    assert os.listdir(demo.tmpdir) == []  # the broker's CA and keys went with the demo
    if read_to_the_end:
        assert events[-1][1:] == ("demo", "stopped: every process ended, sandbox removed")
    assert "Traceback" not in demo.output()


def require_root():
    if os.geteuid() != 0:
        pytest.fail("the demo needs root (router sandbox)", pytrace=False)


def test_a_timed_run_shows_the_whole_plant_and_the_cloud_acting_on_it(tmp_path):
    require_root()
    before = mounts()
    demo = Demo(["--duration", "40"], str(tmp_path / "tmp"))
    demo.wait(all_four_reporting, 40, "telemetry of all four PLCs")
    tree = snapshot_running(demo)
    assert demo.finish(60) == 0, demo.output()
    events = demo.events()
    for name, tags in TAGS.items():
        # A cycle reads every tag, or none when only the alarms were due.
        shown = [[k for k in tags if k + "=" in text] for _, text in telemetry(events, name)]
        assert tags in shown and all(k in (tags, []) for k in shown), (name, shown)
    # The ferrox serial PLC's values are texts in the payload, the Modbus ones numbers.
    assert re.search(r'tag\.301="-?\d+"', telemetry(events, "kiln")[0][1])
    assert re.search(r"tag\.401=\d+ ", telemetry(events, "mixer")[0][1])
    logs = [text for _, src, text in events if src == "gateway"]
    for started in ("FERROX: TCP device thread started [press]",
                    "FERROX: MODBUS TCP device thread started [boiler]",
                    "FERROX: serial device thread started [kiln]",
                    "FERROX: MODBUS serial device thread started [mixer]"):
        assert started in logs

    # The delta: shown, applied, reported back, and the press then reports every 2 s.
    delta_at = [t for t, src, text in events if src == "cloud" and "shadow delta" in text]
    assert len(delta_at) == 1, demo.output()
    # The shadow also gets each PLC's health; the periods come in a report of their own.
    periods = [(t, text) for t, src, text in events
               if src == "shadow" and "publish.interval.sec" in text]
    reported = [t for t, _ in periods if t >= delta_at[0]]
    assert reported, demo.output()
    assert periods[0][1] == ("reported asset.SN-PRESS-1.tag.publish.interval.sec=2 "
                             "asset.SN-PRESS-1.alert.publish.interval.sec=10")
    health = [text for _, src, text in events if src == "shadow" and ".status.online=" in text]
    assert any("asset.SN-PRESS-1.status.online=true" in text for text in health), health
    assert "FERROX: (Cause:delta message) setting tags period to:2" in logs
    after = [t for t, _ in telemetry(events, "press") if t > reported[0]]
    gaps = [b - a for a, b in zip(after, after[1:])]
    assert len(gaps) >= 3 and max(gaps) < 4.0, gaps

    # The write: the request, the simulator's record of the new value, then the value in
    # the boiler's next telemetry (it held the old one before).
    write_at = [t for t, src, text in events if src == "cloud" and "write request" in text]
    assert len(write_at) == 1 and delta_at[0] < write_at[0], demo.output()
    record = [t for t, src, text in events
              if src == "plc" and text.split() == ["boiler", "unit", "1", "hr", "10", "set",
                                                   "to", "[520]"]]
    assert record and record[0] >= write_at[0], demo.output()
    boiler = [(t, text) for t, text in telemetry(events, "boiler") if "tag.204=" in text]
    assert all("tag.204=450" in text for t, text in boiler if t < write_at[0])
    later = [text for t, text in boiler if t > record[0]]
    assert later and "tag.204=520" in later[0], demo.output()
    assert [t for t, src, text in events if src == "plc"] == record  # nothing refused
    assert_clean_stop(demo, tree, before)


@pytest.mark.parametrize("sig,group,when", [
    (signal.SIGINT, True, "running"),  # Ctrl-C: the terminal signals the whole job
    (signal.SIGTERM, False, "running"),
    (signal.SIGINT, True, "starting"),  # while the plant is still being put together
], ids=["ctrl-c", "sigterm", "ctrl-c-while-starting"])
def test_a_stop_signal_ends_the_demo_cleanly(tmp_path, sig, group, when):
    require_root()
    before = mounts()
    demo = Demo([], str(tmp_path / "tmp"))  # no duration: runs until stopped
    if when == "running":
        demo.wait(all_four_reporting, 40, "telemetry of all four PLCs")
        tree = snapshot_running(demo)
    else:
        demo.wait(lambda ev: any(s == "demo" and "work dir" in x for _, s, x in ev), 20,
                  "sandbox start")
        tree = process_tree(demo.proc.pid)
        assert tree
    if group:
        os.killpg(demo.proc.pid, sig)
    else:
        os.kill(demo.proc.pid, sig)
    assert demo.finish(EXIT_TIMEOUT) == 0, demo.output()
    assert ("demo", "%s received" % sig.name) in [e[1:] for e in demo.events()], demo.output()
    if when == "running":
        assert re.search(r"demo\s+\| \d+ telemetry messages \(press [1-9]", demo.output())
    assert_clean_stop(demo, tree, before)



def test_the_demo_stops_cleanly_when_its_reader_goes_away(tmp_path):
    """As in "run.py | head": once nobody reads its output the run has no point."""
    require_root()
    before = mounts()
    demo = Demo([], str(tmp_path / "tmp"))
    demo.wait(lambda ev: telemetry(ev, "press"), 40, "telemetry")
    tree = snapshot_running(demo)
    with demo.cond:
        demo.hang_up = True  # the reader closes the pipe at the next line
    assert demo.finish(EXIT_TIMEOUT) == 0
    assert_clean_stop(demo, tree, before, read_to_the_end=False)


# Lives long enough for the test to see it among the plant's processes.
FAILING_GATEWAY = "#!/bin/sh\nsleep 3\necho 'cannot read /etc/config/ferrox'\nexit 3\n"


@pytest.mark.parametrize("program", [None, FAILING_GATEWAY], ids=["missing", "exits"])
def test_a_gateway_that_is_missing_or_ends_is_reported(tmp_path, program):
    require_root()
    before = mounts()
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    if program:
        (bin_dir / "ferrox_master").write_text(program)
        (bin_dir / "ferrox_master").chmod(0o755)
    demo = Demo(["--duration", "30"], str(tmp_path / "tmp"), FERROX_BIN_DIR=str(bin_dir))
    if program is None:
        assert demo.finish(EXIT_TIMEOUT) == 1, demo.output()
        assert ("no ferrox_master program at %s/ferrox_master" % bin_dir) in demo.output()
        assert "work dir" not in demo.output()  # nothing was started
        assert os.listdir(demo.tmpdir) == []
        return
    demo.wait(lambda ev: any(s == "demo" and "starting ferrox_master" in x for _, s, x in ev),
              30, "the gateway's start")
    tree = snapshot_plant(demo, "mosquitto", "ferrox_master")
    assert demo.finish(EXIT_TIMEOUT) == 1, demo.output()
    events = [e[1:] for e in demo.events()]
    assert ("stdout", "cannot read /etc/config/ferrox") in events
    assert ("demo", "ferrox_master ended by itself, status 3") in events
    assert_clean_stop(demo, tree, before)


def test_console_lines_name_their_source_and_escape_control_characters():
    out = io.StringIO()
    con = show.Console(out)
    con.t0 = 1000.0
    con.line("gateway", "FERROX: two\nlines \x1b[2Jend\r", t=1012.34)
    assert out.getvalue().splitlines() == [
        "+  12.3s gateway   | FERROX: two",
        "                   | lines \\x1b[2Jend\\x0d"]


@pytest.mark.parametrize("payload,want", [
    ('{"ts":"1797607818128","ss":23,"nt":"LTE","values":{"tag.1":"-5","tag.2":13.000000,'
     '"tag.3":4.750000e+01,"tag.4":true,"alert.1":0}}',
     r'^press +\d\d:\d\d:\d\d\.128 ss=23 nt=LTE  tag\.1="-5" tag\.2=13\.000000 '
     r'tag\.3=4\.750000e\+01 tag\.4=true alert\.1=0$'),
    ('{"ts":"1","values":{"tag.1":1,}', r'^press +\{"ts":"1","values":\{"tag.1":1,\}   <-- not '
     r'valid JSON$'),
    ('[1,2]', r"^press +\[1,2\]   <-- not a JSON object$"),
])
def test_telemetry_lines_show_values_as_sent_and_flag_what_is_not_json(payload, want):
    assert re.match(want, show.telemetry_text("press", payload)), show.telemetry_text(
        "press", payload)
