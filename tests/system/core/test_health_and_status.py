"""What an operator sees of the PLCs' health: the keys the gateway reports in the shadow when a
PLC stops answering and comes back (each change once, never twice within 10 s, again after a
broker restart), and `ferrox_master --status` on the running plant."""

import json
import os
import time

import pytest

from testbed.plant import (Cloud, Plc, ferrox_serial_plc, ferrox_tcp_plc, shadow_desired,
                                start_daemons, start_gateway, wait_for, write_configuration)

FERROX_PORT = 20256
FERROX_VALUES = {"MI:100": 1234}

REPORT_GAP_S = 10
SLACK_S = 0.5  # arrival times at the emulator against the gateway's own clock


def health_reports(cloud, serial):
    """(arrival time, online, since, error) of every shadow update carrying the PLC's health."""
    key = "asset.%s.status." % serial
    out = []
    for m in cloud.messages():
        if not m.topic.endswith("/shadow/update"):
            continue
        reported = json.loads(m.payload).get("state", {}).get("reported", {})
        if key + "online" in reported:
            out.append((m.t, reported[key + "online"], reported[key + "since"],
                        reported.get(key + "error", "absent")))
    return out


def status(sb, *extra):
    return sb.run([sb.bin("ferrox_master"), "--status", *extra], timeout=10)


def status_plc(sb):
    r = status(sb, "--json")
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)["plcs"][0]


# Both runs wait out real cycles, report gaps and a 30 s lock: kept out of the sanitizer
# passes, which exercise the same code in every other gateway run.
@pytest.mark.slow(seconds=45)
def test_a_stopped_plc_goes_offline_and_back_each_change_reported_once(sandbox):
    sb = sandbox
    plc = Plc("site", "SN-H1", [dict(data_type=3, tag_id="1", name="n1", access="RW", address=100)],
              communication_method="tcp_ip", plc_model="fx200", ip_address="127.0.0.1",
              port=FERROX_PORT)
    write_configuration(sb, [plc], general={"reconnect_max_s": 4})
    start_daemons(sb)

    r = status(sb)
    assert r.returncode == 1 and "not running" in r.stderr, (r.returncode, r.stderr)

    sim = ferrox_tcp_plc(sb, FERROX_PORT, {"values": FERROX_VALUES})
    cloud = Cloud(sb, shadow_desired((plc, 2, 0)))
    gw = start_gateway(sb)
    wait_for(lambda: [h for h in health_reports(cloud, plc.serial) if h[1] is True], 40,
             "the PLC reported online", lambda: ([(m.topic, m.payload[:200]) for m in cloud.messages()][-6:], [r.msg for r in sb.syslog()][-15:]))
    cloud.wait_telemetry(plc, 2, 20)

    # --status on the running plant: the table and the document.
    def status_ok():
        r = status(sb, "--json")
        if r.returncode != 0:
            return None
        doc = json.loads(r.stdout)
        p = doc["plcs"][0]
        return doc if p["payloads"]["sent"] >= 1 and p["cycles"] >= 2 else None
    doc = wait_for(status_ok, 15, "a status with sent payloads")
    p = doc["plcs"][0]
    assert doc["link"]["up"] is True and doc["link"]["attempts"] >= 1
    assert (p["serial_number"], p["kind"], p["online"], p["error"]) == \
        ("SN-H1", "ferrox TCP", True, None)
    assert p["last_valid_cycle"] >= doc["time"] - 5
    assert p["payloads"]["dropped"] == 0 and p["tag_writes"] == {"done": 0, "failed": 0,
                                                                 "refused": 0, "dropped": 0,
                                                                 "results_sent": 0}
    cloud.shadow.publish(plc.write_topic, json.dumps({"values": {"tag.1": 77}}), qos=1)
    wait_for(lambda: status_plc(sb)["tag_writes"] == {"done": 1, "failed": 0,
                                                               "refused": 0, "dropped": 0,
                                                               "results_sent": 0}, 15,
             "the write counted", lambda: status_plc(sb))
    table = status(sb)
    assert table.returncode == 0
    assert "  tag writes done 1, failed 0, refused 0, dropped 0\n" in table.stdout, table.stdout
    assert "link         up since" in table.stdout and "health     online since" in table.stdout, \
        table.stdout

    # The PLC stops: offline with its error after two failed cycles, reported once.
    sim.kill()
    sim.wait()
    stopped = time.time()
    down = wait_for(lambda: [h for h in health_reports(cloud, plc.serial) if h[1] is False], 40,
                    "the PLC reported offline", lambda: health_reports(cloud, plc.serial))[0]
    assert down[3] == "connect refused", down
    assert down[2] >= stopped - 1, (down, stopped)
    # The status file follows within a second of the change.
    wait_for(lambda: (status_plc(sb)["online"], status_plc(sb)["error"]) ==
             (False, "connect refused"), 3, "offline in the status", lambda: status_plc(sb))
    table = status(sb).stdout
    assert "health     OFFLINE since" in table and ": connect refused" in table, table

    # Back at its first good reply. The time is taken first: the report may come while the
    # wait for the simulator's port is still looking.
    restarted = time.time()
    ferrox_tcp_plc(sb, FERROX_PORT, {"values": FERROX_VALUES})
    up = wait_for(lambda: [h for h in health_reports(cloud, plc.serial)
                           if h[1] is True and h[0] > restarted], 40,
                  "the PLC reported online again", lambda: health_reports(cloud, plc.serial))[0]
    assert up[3] is None, up  # the error key is removed from the shadow
    time.sleep(3)
    reports = health_reports(cloud, plc.serial)
    assert [h[1] for h in reports] == [True, False, True], reports
    for a, b in zip(reports, reports[1:]):
        assert b[0] - a[0] >= REPORT_GAP_S - SLACK_S, reports

    # After a broker restart the health goes out again, unchanged.
    cloud.broker.stop()
    time.sleep(2)
    cloud.broker.start()
    back = time.time()
    again = wait_for(lambda: [h for h in health_reports(cloud, plc.serial) if h[0] > back], 60,
                     "the health reported after the reconnect")[0]
    assert again[1] is True and again[2] == up[2], (again, up)
    assert gw.poll() is None


@pytest.mark.slow(seconds=45)
def test_a_serial_plc_that_goes_silent_or_whose_line_is_held_shows_why(sandbox):
    sb = sandbox
    sb.pty_pair("/dev/rs232", "/tmp/plc232")
    plc = Plc("kiln", "SN-HS1", [dict(data_type=3, tag_id="1", name="n1", access="RW",
                                      address=100)],
              communication_method="serial", plc_model="fx200", serial_device="rs232",
              baud_rate="115200", databits="8", parity="none", stopbits="1")
    write_configuration(sb, [plc])
    start_daemons(sb)
    sim = ferrox_serial_plc(sb, "/tmp/plc232", {"values": FERROX_VALUES})
    cloud = Cloud(sb, shadow_desired((plc, 2, 0)))
    start_gateway(sb)
    cloud.wait_telemetry(plc, 1, 30)
    wait_for(lambda: sb.exists("/var/run/ferrox/status.json") and status_plc(sb)["online"], 10,
             "online in the status")

    sim.kill()
    sim.wait()
    p = wait_for(lambda: (lambda q: q if q["online"] is False else None)(status_plc(sb)), 20,
                 "offline in the status", lambda: status_plc(sb))
    assert p["error"] == "no reply" and p["failed_exchanges"] >= 2, p

    ferrox_serial_plc(sb, "/tmp/plc232", {"values": FERROX_VALUES})
    wait_for(lambda: status_plc(sb)["online"] is True, 20, "online again")

    # Another program holds the line's lock file: busy after 30 s, back once it is gone.
    lock = sb.host_path("/tmp/rs232-lock")
    deadline = time.monotonic() + 10
    while True:
        try:
            os.close(os.open(lock, os.O_CREAT | os.O_EXCL | os.O_RDONLY))
            break
        except FileExistsError:  # the poller holds it during a cycle
            assert time.monotonic() < deadline, "lock never free"
            time.sleep(0.02)
    held = time.monotonic()
    p = wait_for(lambda: (lambda q: q if q["online"] is False else None)(status_plc(sb)), 45,
                 "busy in the status", lambda: status_plc(sb))
    assert p["error"] == "serial line busy", p
    assert time.monotonic() - held >= 25, time.monotonic() - held
    os.unlink(lock)
    wait_for(lambda: status_plc(sb)["online"] is True, 20, "online once the lock is gone")
