"""The gateway's life as a service: its command line, one copy at a time (a pid file
lock under /var/run) and the clean stop on SIGTERM and SIGINT, with the real ferrox_master
against the simulated plant in the router sandbox."""

import os
import re
import signal
import subprocess
import time

import pytest

from testbed.plant import (DEVICE_ID, PID_FILE, REPO, START_PAUSE_S, Cloud, Plc,
                                ferrox_serial_plc, ferrox_tcp_plc, pid_file_written,
                                shadow_desired, start_daemons, start_gateway, wait_for,
                                write_configuration)

LOCKS = ["/tmp/rs232-lock", "/tmp/rs485-lock", "/tmp/usb-lock"]
STOPPED = "FERROX: ferrox_master stopped"
DISCONNECTED = "FERROX: disconnected from the broker"
STOP_LIMIT_S = 3.0  # procd kills 5 s after its SIGTERM
FERROX_PORT = 20311
LINE = dict(baud_rate="115200", databits="8", parity="none", stopbits="1")


def project_version():
    text = open(os.path.join(REPO, "CMakeLists.txt")).read()
    return re.search(r"project\(\s*\S+\s+VERSION\s+([0-9.]+)", text).group(1)


def tag(tag_id, address):
    return dict(tag_id=tag_id, name="n" + tag_id, access="RO", data_type=3, address=address)


def msgs(sb):
    return [r.msg.rstrip("\n") for r in sb.syslog()]


# ---- the command line ----

@pytest.mark.parametrize("program", ["ferrox_master", "portwatch", "clockfeed"])
@pytest.mark.parametrize("argv, code, where, text", [
    (["--help"], 0, "stdout", "usage: {p} "),
    (["-h"], 0, "stdout", "usage: {p} "),
    (["--version"], 0, "stdout", "{p} {v}\n"),
    (["-V"], 0, "stdout", "{p} {v}\n"),
    (["--bogus"], 2, "stderr", "{p}: unknown argument '--bogus'\nusage: {p} "),
    (["-h", "extra"], 2, "stderr", "{p}: unknown argument 'extra'\nusage: {p} "),
    ([""], 2, "stderr", "{p}: unknown argument ''\nusage: {p} "),
])
def test_options_answer_and_touch_nothing(sandbox, program, argv, code, where, text):
    """An option never runs the program's real work: the locks and pid file of a running
    gateway stay, portwatch handles no event, clockfeed never starts its sync."""
    for lock in LOCKS:
        sandbox.write(lock, "")
    sandbox.write(PID_FILE, "4242\n")
    result = sandbox.run([sandbox.bin(program), *argv], timeout=10)
    assert result.returncode == code, result
    out = getattr(result, where)
    assert out.startswith(text.format(p=program, v=project_version())), result
    for lock in LOCKS:
        assert sandbox.exists(lock), lock
    assert sandbox.read(PID_FILE) == "4242\n"
    assert sandbox.syslog() == [], "nothing logged: the program did not start its work"


# ---- one gateway at a time ----

def test_second_gateway_is_refused_and_the_first_runs_on_untouched(sandbox):
    sb = sandbox
    plc = Plc("press", "SN-ONE", [tag("1", 100)], communication_method="tcp_ip",
              plc_model="fx200", ip_address="127.0.0.1", port=FERROX_PORT)
    write_configuration(sb, [plc])
    start_daemons(sb)
    ferrox_tcp_plc(sb, FERROX_PORT, {"values": {"MI:100": 7}})
    cloud = Cloud(sb, shadow_desired((plc, 1, 1)))
    first = start_gateway(sb)
    cloud.wait_telemetry(plc, 1, timeout=30)
    first_pid = sb.inner_pid(first)
    assert sb.read(PID_FILE).strip() == str(first_pid)
    # A lock the first copy (or its tag writer) would hold on a line.
    sb.write("/tmp/rs485-lock", "")
    sessions = cloud.broker.log().count(f" as {DEVICE_ID} ")

    second = sb.run([sb.bin("ferrox_master")], timeout=10)
    assert second.returncode == 1, second
    assert f"already running (pid {first_pid}" in second.stderr, second
    assert f"FERROX: ferrox_master already running (pid {first_pid}), exiting" in msgs(sb)

    after = time.time()
    cloud.wait_telemetry(plc, 2, timeout=10, since=after)
    assert first.poll() is None, "the first copy keeps running"
    assert sb.exists("/tmp/rs485-lock"), "the second copy deleted a lock it did not hold"
    assert sb.read(PID_FILE).strip() == str(first_pid)
    assert cloud.broker.log().count(f" as {DEVICE_ID} ") == sessions, \
        "the second copy connected with the first one's client id"
    assert msgs(sb).count("FERROX: ferrox_master starting") == 2  # no other start message


# ---- the clean stop ----

@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["TERM", "INT"])
def test_stop_signal_mid_cycle_ends_with_0_disconnect_and_no_lock(sandbox, signum):
    """A serial PLC that answers nothing keeps its poller inside a cycle, holding the
    line's lock file, for several seconds: the stop must not wait for the cycle."""
    sb = sandbox
    sb.pty_pair("/dev/rs232", "/tmp/plc232")
    plc = Plc("kiln", "SN-STOP", [tag("1", 100), tag("2", 101), tag("3", 102)],
              communication_method="serial", plc_model="fx200", serial_device="rs232", **LINE)
    plc.device["timeout"] = 2  # seconds per silent read: a cycle of about 6 s
    write_configuration(sb, [plc])
    start_daemons(sb)
    ferrox_serial_plc(sb, "/tmp/plc232", {"values": {}, "silent": True})
    cloud = Cloud(sb, shadow_desired((plc, 1, 1)))
    gw = start_gateway(sb)
    sb.wait_syslog("FERROX: AWS shadow state successfully initiated", timeout=30)
    wait_for(lambda: sb.exists("/tmp/rs232-lock"), 10, "the poller inside a cycle")
    assert sb.exists(PID_FILE)

    sent = time.monotonic()
    gw.send_signal(signum)
    code = gw.wait(timeout=10)
    took = time.monotonic() - sent
    assert code == 0, (code, msgs(sb))
    assert took < STOP_LIMIT_S, took
    for lock in LOCKS:
        assert not sb.exists(lock), lock
    assert not sb.exists(PID_FILE)
    log = msgs(sb)
    assert log.index(DISCONNECTED) < log.index(STOPPED), log
    # The broker saw a DISCONNECT, not a dropped socket.
    cloud.broker.wait_log(f"Client {DEVICE_ID} disconnected.", timeout=5)
    assert f"Client {DEVICE_ID} closed its connection." not in cloud.broker.log()


SIGNAL_MARGIN_S = 0.2  # for the signal to reach the stop thread


def test_stop_during_the_start_up_pause_ends_with_0(sandbox):
    write_configuration(sandbox, [])
    # The pause lasts 2 s from the pid file on. A signal sent later (the test process held up
    # on a busy machine) finds the gateway past it, loading: that run proves nothing about
    # the pause and is made again.
    for _ in range(3):
        mark = len(sandbox.syslog())
        gw = start_gateway(sandbox)
        sandbox.wait_syslog("FERROX: ferrox_master starting", timeout=10, start=mark)
        written = wait_for(lambda: pid_file_written(sandbox), 5, "the pid file")
        pid = gw.command_pid()  # None once it has ended by itself (so past the pause)
        if pid is not None:
            try:
                os.kill(pid, signal.SIGTERM)  # straight to the gateway, as procd does
            except ProcessLookupError:
                pass
        sent = time.time()
        assert gw.wait(timeout=STOP_LIMIT_S) == 0
        if sent < written + START_PAUSE_S - SIGNAL_MARGIN_S:
            break
    else:
        pytest.fail("no SIGTERM sent within the start-up pause in three runs")
    assert not sandbox.exists(PID_FILE)
    assert msgs(sandbox)[-1] == STOPPED
