"""The init scripts and the hotplug handler of the package against a recording stand-in of
procd's shell functions (what rc.common gives a USE_PROCD script), with fake programs in
the router sandbox: what each asks procd for, when ferrox refuses to start, and that a slow
portwatch never holds the hotplug queue."""

import json
import time

import pytest

from test_packaging import FILES

REC = "/tmp/procd.jsonl"
# Every procd helper an init script may call records its name and arguments, one JSON
# array per line; logger is a fake program of the sandbox.
PROCD_STANDIN = r"""
rec() {
	printf '[' >>"$REC"; sep=
	for a in "$@"; do
		printf '%s"%s"' "$sep" "$(printf '%s' "$a" | sed 's/\\/\\\\/g; s/"/\\"/g')" >>"$REC"
		sep=,
	done
	printf ']\n' >>"$REC"
}
for f in procd_open_instance procd_close_instance procd_set_param procd_append_param \
	procd_add_reload_trigger procd_open_trigger procd_close_trigger procd_add_config_trigger \
	procd_add_interface_trigger procd_add_validation procd_open_validate procd_close_validate; do
	eval "$f() { rec $f \"\$@\"; }"
done
. "$SCRIPT"
"$ACTION"
echo "status $?" >>"$REC"
"""
TLS_FILES = ["/etc/aws_root_ca.pem", "/etc/aws_cert.pem", "/etc/aws_key.pem"]
CONFIG_FILES = ["/etc/config/ferrox", "/etc/config/ferrox_alarms", "/etc/config/orb_assets",
                "/etc/config/orbhub"]
MASTER = "/usr/sbin/ferrox_master"
LOGGER = "/usr/bin/logger"


def run_init(sb, script, action):
    sb.write("/tmp/standin.sh", PROCD_STANDIN)
    sb.write(f"/etc/init.d/{script}", (FILES / f"{script}.init").read_bytes(), mode=0o755)
    result = sb.run(["/bin/sh", "/tmp/standin.sh"], timeout=30,
                    env={"REC": REC, "SCRIPT": f"/etc/init.d/{script}", "ACTION": action})
    assert result.returncode == 0, result
    lines = sb.read(REC).splitlines() if sb.exists(REC) else []
    status = int(lines[-1].split()[1])
    return [json.loads(line) for line in lines[:-1]], status


def fake_master(sb, check_exit, report="PLC p1: would start the ferrox TCP poller"):
    sb.fake_program(MASTER, exit_code=check_exit, stdout=report + "\n")
    sb.fake_program(LOGGER)


def install_tls(sb, skip=()):
    for path in TLS_FILES:
        if path not in skip:
            sb.write(path, "-----BEGIN X-----\n")


def test_ferrox_start_asks_procd_for_a_watched_respawning_instance(sandbox):
    install_tls(sandbox)
    fake_master(sandbox, 0)
    calls, status = run_init(sandbox, "ferrox", "start_service")
    assert status == 0
    assert calls == [
        ["procd_open_instance"],
        ["procd_set_param", "command", MASTER],
        ["procd_set_param", "respawn", "3600", "5", "5"],
        ["procd_set_param", "term_timeout", "5"],
        ["procd_set_param", "stdout", "1"],
        ["procd_set_param", "stderr", "1"],
        ["procd_set_param", "file", *CONFIG_FILES, *TLS_FILES],
        ["procd_close_instance"],
    ]
    assert [c.argv[1:] for c in sandbox.calls(MASTER)] == [["--check"]]
    assert sandbox.calls(LOGGER) == []


@pytest.mark.parametrize("missing", [TLS_FILES, TLS_FILES[1:2], TLS_FILES[2:]])
def test_ferrox_refuses_to_start_without_its_tls_files(sandbox, missing):
    install_tls(sandbox, skip=missing)
    fake_master(sandbox, 0)
    calls, status = run_init(sandbox, "ferrox", "start_service")
    assert status != 0 and calls == [], "no instance: procd has nothing to respawn"
    assert sandbox.calls(MASTER) == []
    (log,) = sandbox.calls(LOGGER)
    assert log.argv[1:5] == ["-t", "ferrox", "-p", "daemon.err"]
    assert log.argv[5] == "ferrox_master not started: TLS file missing: " + " ".join(missing)


def test_ferrox_starts_when_the_check_finds_something_skipped(sandbox):
    # Status 1: some PLCs or tags would run; the daemon names the rest in its own log.
    install_tls(sandbox)
    fake_master(sandbox, 1, "PLC p2: not started: enabled is not '1'")
    calls, status = run_init(sandbox, "ferrox", "start_service")
    assert status == 0
    assert ["procd_set_param", "command", MASTER] in calls
    assert sandbox.calls(LOGGER) == []


def test_ferrox_refuses_to_start_when_the_check_fails_and_logs_its_report(sandbox):
    install_tls(sandbox)
    report = "PLC p1: not started: enabled is not '1'"
    fake_master(sandbox, 2, report)
    sandbox.fake_program(LOGGER, script='[ $# -le 4 ] && cat >>/tmp/logger-input')
    calls, status = run_init(sandbox, "ferrox", "start_service")
    assert status != 0 and calls == []
    first, second = sandbox.calls(LOGGER)
    assert first.argv[5] == "ferrox_master not started: the configuration check failed"
    assert second.argv[1:] == ["-t", "ferrox", "-p", "daemon.err"]
    assert sandbox.read("/tmp/logger-input") == report + "\n"


@pytest.mark.parametrize("script, packages", [
    ("ferrox", ["ferrox", "ferrox_alarms", "orb_assets", "orbhub", "system"]),
    ("clockfeed", ["ntpclient", "system"]),
])
def test_reload_triggers_cover_every_package_read(sandbox, script, packages):
    calls, status = run_init(sandbox, script, "service_triggers")
    assert status == 0
    assert calls == [["procd_add_reload_trigger", *packages]]


UCI = "/sbin/uci"
ZONE = "EET-2EEST,M3.5.0/3,M10.5.0/4"


# musl reads the zone from TZ alone: both programs get the router's, from /etc/TZ (what the
# system service writes at boot) or else the system setting; no zone, no TZ.
@pytest.mark.parametrize("script", ["ferrox", "clockfeed"])
@pytest.mark.parametrize("etc_tz, setting, expected", [
    (ZONE + "\n", None, ZONE),
    (ZONE, "CET-1CEST,M3.5.0,M10.5.0/3", ZONE),  # /etc/TZ first, also without a line end
    (None, "CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3"),
    ("", "UTC0", "UTC0"),  # an empty /etc/TZ says nothing
    (None, None, None),
])
def test_start_passes_the_routers_time_zone(sandbox, script, etc_tz, setting, expected):
    if etc_tz is not None:
        sandbox.write("/etc/TZ", etc_tz)
    elif sandbox.lexists("/etc/TZ"):
        sandbox.remove("/etc/TZ")
    if setting is not None:
        sandbox.fake_program(UCI, stdout=setting + "\n")
    else:
        sandbox.fake_program(UCI, exit_code=1)
    if script == "ferrox":
        install_tls(sandbox)
        fake_master(sandbox, 0)
    calls, status = run_init(sandbox, script, "start_service")
    assert status == 0
    envs = [c for c in calls if c[:2] == ["procd_set_param", "env"]]
    assert envs == ([["procd_set_param", "env", "TZ=" + expected]] if expected else [])
    # Part of the instance, so that procd starts the program with it.
    if expected:
        assert calls.index(envs[0]) < calls.index(["procd_close_instance"])
    asked = [c.argv[1:] for c in sandbox.calls(UCI)]
    assert asked == ([] if etc_tz else [["-q", "get", "system.@system[0].timezone"]])


def test_clockfeed_start_watches_its_config_and_captures_its_output(sandbox):
    calls, status = run_init(sandbox, "clockfeed", "start_service")
    assert status == 0
    assert ["procd_set_param", "file", "/etc/config/ntpclient"] in calls
    assert ["procd_set_param", "stdout", "1"] in calls
    assert ["procd_set_param", "stderr", "1"] in calls
    assert ["procd_set_param", "respawn", "3600", "30", "0"] in calls


def test_tls_files_are_kept_over_sysupgrade_and_watched_by_procd():
    keep = (FILES / "ferrox.keep").read_text().split()
    assert keep == TLS_FILES
    init = (FILES / "ferrox.init").read_text()
    assert f'TLS_FILES="{" ".join(TLS_FILES)}"' in init


# ---- the hotplug handler ----

PORTWATCH = "/usr/sbin/portwatch"
HOTPLUG = "/etc/hotplug.d/tty/50-portwatch"
ARRIVAL = {"ACTION": "add", "DEVNAME": "ttyUSB0", "DEVPATH": "/devices/usb1/ttyUSB0",
           "MAJOR": "188", "MINOR": "0"}


def run_hotplug(sb, env, portwatch_seconds=0):
    sb.write(HOTPLUG, (FILES / "portwatch.hotplug").read_bytes())
    sb.fake_program(PORTWATCH, script=f"sleep {portwatch_seconds}; exit 3"
                    if portwatch_seconds else "exit 0")
    sb.fake_program(LOGGER)
    # As hotplug-call runs it: sourced in a subshell, with the event in the environment. Timed
    # inside the sandbox: the helper that enters it may take seconds to start on a busy machine.
    result = sb.run(["/bin/sh", "-c", f"start=$(date +%s.%N); ( . {HOTPLUG} ); "
                     "echo handled $start $(date +%s.%N)"], timeout=30, env=env)
    words = result.stdout.split()
    assert result.returncode == 0 and len(words) == 3 and words[0] == "handled", result
    return float(words[2]) - float(words[1])


@pytest.mark.parametrize("change", [{"ACTION": "remove"}, {"ACTION": "bind"},
                                    {"DEVNAME": None}, {"DEVPATH": None}])
def test_hotplug_runs_portwatch_only_for_an_arrival_it_handles(sandbox, change):
    env = {k: v for k, v in {**ARRIVAL, **change}.items() if v is not None}
    run_hotplug(sandbox, env)
    assert sandbox.calls(PORTWATCH) == []
    assert sandbox.calls(LOGGER) == []


def test_hotplug_runs_portwatch_with_the_event_and_waits_for_a_quick_one(sandbox):
    took = run_hotplug(sandbox, ARRIVAL)
    (call,) = sandbox.calls(PORTWATCH)
    assert call.argv == [PORTWATCH]
    assert took < 2.0
    assert sandbox.calls(LOGGER) == []
    assert [p for p in sandbox.listdir("/tmp") if p.startswith("portwatch.")] == []


def test_a_slow_portwatch_goes_on_detached_and_logs_its_outcome(sandbox):
    took = run_hotplug(sandbox, ARRIVAL, portwatch_seconds=4)
    assert 1.8 < took < 3.0, "the queue waits about 2 s, no longer"
    assert len(sandbox.calls(PORTWATCH)) == 1
    (late,) = sandbox.calls(LOGGER)
    assert late.argv[1:5] == ["-t", "portwatch", "-p", "local1.info"]
    assert late.argv[5] == ("event add ttyUSB0 still running after 2 s: it goes on in the "
                            "background")
    calls = sandbox.wait_calls(LOGGER, count=2, timeout=6)
    assert calls[1].argv[5].startswith(
        "event add ttyUSB0 finished in the background: status 3 after "), calls[1].argv
    deadline = time.monotonic() + 3
    while [p for p in sandbox.listdir("/tmp") if p.startswith("portwatch.")]:
        assert time.monotonic() < deadline, "the child left its folder behind"
        time.sleep(0.1)
