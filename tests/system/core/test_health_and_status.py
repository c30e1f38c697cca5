"""What an operator sees of the PLCs' health: the keys the gateway reports in the shadow when a
PLC stops answering and comes back (each change once, never twice within 10 s, again after a
broker restart), and `ferrox_master --status` on the running plant."""

import json
import time

from testbed.demo.plant import (Cloud, Plc, ferrox_tcp_plc, shadow_desired, start_daemons,
                                start_gateway, wait_for, write_configuration)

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
    assert p["payloads"]["dropped"] == 0 and p["tag_writes"] == {"done": 0, "failed": 0}
    table = status(sb)
    assert table.returncode == 0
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
    r = status(sb, "--json")
    p = json.loads(r.stdout)["plcs"][0]
    assert (p["online"], p["error"]) == (False, "connect refused"), p
    table = status(sb).stdout
    assert "health     OFFLINE since" in table and ": connect refused" in table, table

    # Back at its first good reply.
    ferrox_tcp_plc(sb, FERROX_PORT, {"values": FERROX_VALUES})
    restarted = time.time()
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
