"""`ferrox_master --status` on a running plant: each tag's last value with its age, the
alarm states, and the status file refreshed at once on SIGUSR1."""

import json
import os
import signal
import time

from testbed.plant import (Cloud, Plc, ferrox_tcp_plc, shadow_desired, start_daemons,
                           start_gateway, update_state, wait_for, write_configuration)

PORT = 20256
STATUS = "/var/run/ferrox/status.json"


def status(sb, *extra):
    return sb.run([sb.bin("ferrox_master"), "--status", *extra], timeout=10)


def status_doc(sb):
    r = status(sb, "--json")
    return json.loads(r.stdout) if r.returncode == 0 else None


def tags_of(doc):
    return {t["tag"]: t for t in doc["plcs"][0]["tags"]}


def test_status_shows_the_last_values_their_ages_and_the_alarm_states(sandbox):
    sb = sandbox
    plc = Plc("site", "SN-V1",
              [dict(data_type=3, tag_id="level", name="n1", access="RW", address=100),
               dict(data_type=7, tag_id="temp", name="n2", access="RO", address=7),
               dict(data_type=3, tag_id="mute", name="n3", access="RO", address=200)],
              alerts=[dict(data_type=1, index="a1", name="high", severity="MAJOR", address=5),
                      dict(data_type=1, index="a2", name="low", severity="MINOR", address=6)],
              communication_method="tcp_ip", plc_model="fx200", ip_address="127.0.0.1",
              port=PORT)
    write_configuration(sb, [plc])
    start_daemons(sb)
    state = {"values": {"MI:100": 1234, "MF:7": 12.5, "MB:5": 1, "MB:6": 0}, "mute": ["MI:200"]}
    ferrox_tcp_plc(sb, PORT, state)
    Cloud(sb, shadow_desired((plc, 2, 2)))
    gw = start_gateway(sb)

    def read():
        doc = status_doc(sb)
        if not doc:
            return None
        t = tags_of(doc)
        alarms = doc["plcs"][0]["alarms"]
        return doc if t["level"]["value"] == 1234 and alarms[0]["state"] is not None else None
    doc = wait_for(read, 40, "the values in the status")
    t = tags_of(doc)
    assert t["temp"]["value"] == 12.5
    assert t["mute"] == {"tag": "mute", "value": None, "read_at": None, "read_monotonic": None}
    assert abs(t["level"]["read_at"] - time.time()) < 5
    assert 0 <= doc["monotonic"] - t["level"]["read_monotonic"] < 5
    assert [(a["alarm"], a["state"]) for a in doc["plcs"][0]["alarms"]] == [("a1", 1), ("a2", 0)]

    # A new value shows within a second of the cycle that read it.
    update_state(sb, "fx", {**state, "values": {**state["values"], "MI:100": -5}})
    wait_for(lambda: tags_of(status_doc(sb))["level"]["value"] == -5, 10, "the new value")

    table = status(sb)
    assert table.returncode == 0, table.stderr
    lines = table.stdout.splitlines()
    level = [line for line in lines if line.startswith("    level: ")]
    assert len(level) == 1 and level[0].startswith("    level: -5  read "), table.stdout
    assert level[0].endswith(" s ago)"), level
    assert "    mute: not read yet" in lines, table.stdout
    assert "    a1: active" in lines and "    a2: clear" in lines, table.stdout
    assert "  write results sent 0" in lines, table.stdout

    assert gw.poll() is None


def test_sigusr1_refreshes_the_status_file_within_a_second(sandbox):
    sb = sandbox
    plc = Plc("site", "SN-V2",
              [dict(data_type=3, tag_id="level", name="n1", access="RW", address=100)],
              communication_method="tcp_ip", plc_model="fx200", ip_address="127.0.0.1",
              port=PORT)
    write_configuration(sb, [plc])
    start_daemons(sb)
    ferrox_tcp_plc(sb, PORT, {"values": {"MI:100": 1}})
    # Polled once an hour: after the first cycles nothing changes, so nothing is rewritten.
    Cloud(sb, shadow_desired((plc, 3600, 3600)))
    gw = start_gateway(sb)
    wait_for(lambda: (status_doc(sb) or {}).get("plcs", [{}])[0].get("tags", [{}])[0]
             .get("value") == 1, 40, "the first value in the status")
    time.sleep(2.5)  # past the write gap of the last change
    before = os.stat(sb.host_path(STATUS)).st_mtime_ns
    doc_before = json.loads(sb.read(STATUS))
    time.sleep(1.2)
    assert os.stat(sb.host_path(STATUS)).st_mtime_ns == before, "rewritten without a change"
    # The table's age counts on while the file stands still.
    time.sleep(1.0)
    age = [line for line in status(sb).stdout.splitlines() if line.startswith("    level: ")]
    read_age = int(age[0].rsplit("(", 1)[1].split(" ")[0])
    assert read_age >= 3, age
    # The daemon's pid as its status file names it (the sandbox's own numbering).
    sent = time.monotonic()
    sb.run(["kill", "-USR1", str(doc_before["pid"])], timeout=5)
    wait_for(lambda: os.stat(sb.host_path(STATUS)).st_mtime_ns != before, 1.0,
             "the file rewritten after SIGUSR1")
    took = time.monotonic() - sent
    doc = json.loads(sb.read(STATUS))
    assert doc["monotonic"] >= doc_before["monotonic"] + 2
    assert doc["plcs"][0]["tags"][0] == doc_before["plcs"][0]["tags"][0]  # nothing else moved
    print("SIGUSR1 to a rewritten status file: %.3f s" % took)
    assert gw.poll() is None  # SIGUSR1 does not end it
