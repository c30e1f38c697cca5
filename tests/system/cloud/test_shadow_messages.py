"""Shadow deltas, reported state and write-to-asset requests through the real broker."""

import json
import time

import pytest

from conftest import DEVICE, plc

UPDATE = f"$aws/things/{DEVICE}/shadow/update"


def key(serial, kind):
    return f"asset.{serial}.{kind}.publish.interval.sec"


def report(serial, tags, alarms):
    return json.dumps({"state": {"reported": {key(serial, "tag"): tags,
                                              key(serial, "alert"): alarms}}},
                      separators=(",", ":"))


@pytest.fixture
def linked(cloud):
    shadow = cloud.start_shadow(desired={key("S1", "tag"): 10, key("S2", "tag"): 30})
    h = cloud.harness([plc("S1"), plc("S2")])
    assert h.wait_shadow()
    return cloud, shadow, h


# delta state, then the reports expected on .../shadow/update (in order), then the periods
DELTA_CASES = [
    ("equal value: no report", {key("S1", "tag"): 10}, [], [(10, 20), (30, 20)]),
    # 0 differs from the 20 held, so it counts as a change even though 20 is stored again.
    ("alarms 0 while 20: stored as 20 and reported", {key("S1", "alert"): 0},
     [report("S1", 10, 20)], [(10, 20), (30, 20)]),
    ("alarms 0 after a change reports 20", None, None, None),
    ("two PLCs: two reports in PLC order",
     {key("S2", "tag"): 31, key("S1", "tag"): 11, key("S1", "alert"): 21},
     [report("S1", 11, 21), report("S2", 31, 20)], [(11, 21), (31, 20)]),
    ("tags only: both periods reported", {key("S2", "tag"): 7}, [report("S2", 7, 20)],
     [(10, 20), (7, 20)]),
]


@pytest.mark.parametrize("name,state,reports,periods", DELTA_CASES, ids=[c[0] for c in DELTA_CASES])
def test_delta(linked, name, state, reports, periods):
    cloud, shadow, h = linked
    if name == "alarms 0 after a change reports 20":
        # Move S2 off 20 first, then a delta of 0 must come back as 20.
        shadow.delta({key("S2", "alert"): 5})
        shadow.wait_message(lambda m: m.topic == UPDATE, timeout=10)
        state = {key("S2", "alert"): 0}
        reports = [report("S2", 30, 20)]
        periods = [(10, 20), (30, 20)]
    start = shadow.mark()
    shadow.delta(state)
    # A marker delta that always changes something proves the reports before it are all.
    marker = {key("S1", "tag"): 999}
    shadow.delta(marker)
    shadow.wait_message(lambda m: m.topic == UPDATE and '":999' in m.payload, timeout=10,
                        start=start)
    # Every report since the delta was sent: none missing, none extra, the marker's last.
    got = [m.payload for m in shadow.messages(UPDATE, start=start)]
    assert got[:-1] == reports
    assert '":999' in got[-1]
    assert all(m.qos == 1 and not m.retain for m in shadow.messages(UPDATE))
    s = h.state()["plcs"]
    assert (s[1]["tags_period"], s[1]["alarms_period"]) == periods[1]
    assert s[0]["alarms_period"] == periods[0][1]


@pytest.mark.parametrize("serial,payload,flags", [
    ("S2", {"values": {"$sys$.opcode": "GET_DATA"}}, [0, 1]),
    ("S1", {"values": {"$sys$.opcode": "get_data"}}, [0, 0]),
    ("S1", {"values": {"$sys$.opcode": "GET_DATA", "tag.unknown": 5}}, [1, 0]),
])
def test_get_data(linked, serial, payload, flags):
    cloud, shadow, h = linked
    shadow.publish(f"v1/device/{DEVICE}/toasset/{serial}/tag", json.dumps(payload))
    if any(flags):
        s = h.wait_state(lambda s: any(p["getdata_requested"] for p in s["plcs"]))
    else:
        # A GET_DATA for S2 afterwards shows the first message was handled already.
        shadow.publish(f"v1/device/{DEVICE}/toasset/S2/tag",
                       json.dumps({"values": {"$sys$.opcode": "GET_DATA"}}))
        s = h.wait_state(lambda s: s["plcs"][1]["getdata_requested"] == 1)
        flags = [0, 1]
    assert [p["getdata_requested"] for p in s["plcs"]] == flags


def test_incoming_payload_is_printed_between_rules(linked):
    cloud, shadow, h = linked
    shadow.publish(f"v1/device/{DEVICE}/toasset/S1/tag", '{"values":{}}')
    rule = "=" * 44 + "\n"
    expected = rule + 'THE msg->payload:[{"values":{}}]\n' + rule
    deadline = time.monotonic() + 5
    while expected not in "".join(h.stdout) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert expected in "".join(h.stdout)


def refusal(serial, kind, shown, kept):
    return (f"FERROX: shadow period {key(serial, kind)} is not a whole number: {shown}, "
            f"keeping {kept}")


def ferrox_log(sb, start=0):
    return [r.msg.rstrip("\n") for r in sb.syslog()[start:] if r.msg.startswith("FERROX: ")]


def test_a_delta_period_of_the_wrong_type_keeps_the_period(linked):
    cloud, shadow, h = linked
    log_start = len(cloud.sb.syslog())
    start = shadow.mark()
    # As 0 these would have switched S1's polling off; the text of digits is taken.
    shadow.delta({key("S1", "tag"): [5], key("S2", "tag"): "5s", key("S2", "alert"): "21"})
    marker = {key("S1", "tag"): 999}
    shadow.delta(marker)
    shadow.wait_message(lambda m: m.topic == UPDATE and '":999' in m.payload, timeout=10,
                        start=start)
    got = [m.payload for m in shadow.messages(UPDATE, start=start)]
    assert got[:-1] == [report("S2", 30, 21)]
    s = h.state()["plcs"]
    assert (s[1]["tags_period"], s[1]["alarms_period"]) == (30, 21)
    log = ferrox_log(cloud.sb, log_start)
    assert refusal("S1", "tag", "[5]", 10) in log
    assert refusal("S2", "tag", '"5s"', 30) in log


def test_an_initial_period_of_the_wrong_type_keeps_the_default(cloud):
    cloud.start_shadow(desired={key("S1", "tag"): "12", key("S1", "alert"): {"s": 3},
                                key("S2", "alert"): True})
    h = cloud.harness([plc("S1"), plc("S2")])
    assert h.wait_shadow()
    s = h.state()["plcs"]
    assert [(p["tags_period"], p["alarms_period"]) for p in s] == [(12, 20), (0, 20)]
    log = ferrox_log(cloud.sb)
    assert refusal("S1", "alert", '{"s":3}', 20) in log
    assert refusal("S2", "alert", "true", 20) in log


def test_the_report_carries_a_crafted_serial_number_as_one_key(cloud):
    crafted = 'S1","asset.S2.tag.publish.interval.sec":1,"x":"\\'
    shadow = cloud.start_shadow(desired={key(crafted, "tag"): 10})
    h = cloud.harness([plc(crafted), plc("S2")])
    assert h.wait_shadow()
    start = shadow.mark()
    shadow.delta({key(crafted, "tag"): 4})
    # S2 has no period: its health report (no_period) may come first; the period report
    # is the one that names a period key.
    m = shadow.wait_message(lambda m: m.topic == UPDATE and ".publish.interval.sec" in m.payload,
                            timeout=10, start=start)
    assert json.loads(m.payload) == {"state": {"reported": {key(crafted, "tag"): 4,
                                                            key(crafted, "alert"): 20}}}
    s = h.state()["plcs"]
    assert (s[0]["tags_period"], s[1]["tags_period"]) == (4, 0)
