"""The two TCP poller kinds end to end: ferrox protocol and Modbus TCP PLCs simulated on
loopback inside the sandbox, telemetry read back from the TLS broker."""

import time

from testbed.plant import (Cloud, Plc, ferrox_tcp_plc, modbus_plc, plc_log, shadow_desired,
                                start_daemons, start_gateway, update_state, wait_for,
                                write_configuration)

FERROX_PORT = 20256
MODBUS_PORT = 1502


def ferrox_tcp(name, serial, tags, alerts=(), gps=0, port=FERROX_PORT):
    return Plc(name, serial, tags, alerts, gps=gps, communication_method="tcp_ip",
               plc_model="fx200", ip_address="127.0.0.1", port=port)


def modbus_tcp(name, serial, tags, alerts=(), **options):
    return Plc(name, serial, tags, alerts, communication_method="tcp_ip",
               plc_model="modbus_slave", ip_address="127.0.0.1", port=MODBUS_PORT, **options)


def ftag(tag_id, data_type, address):
    return dict(data_type=data_type, tag_id=tag_id, name="n" + tag_id, access="RW",
                address=address)


def falert(index, address, severity, data_type=1):
    return dict(data_type=data_type, index=index, name="al" + index, severity=severity,
                address=address)


def mtag(tag_id, fmt, address, read_function=3):
    return dict(data_type=fmt, tag_id=tag_id, name="n" + tag_id, address=address,
                read_function=read_function, write_function=6)


FERROX_TAGS = [ftag("1", 1, 5), ftag("2", 3, 100), ftag("3", 5, 8), ftag("4", 7, 7),
               ftag("5", 16, 9), ftag("6", 4, 1)]  # type 4 has no decoding: no entry
FERROX_VALUES = {"MB:5": 1, "MI:100": -1000, "ML:8": -1, "MF:7": 12.5, "DW:9": 4294967295,
                 "MB:20": 1, "MB:21": 0, "MB:22": 1}


def test_ferrox_tcp_telemetry_and_alerts(sandbox):
    sb = sandbox
    alerts = [falert("7", 20, "MAJOR"), falert("8", 21, "CRITICAL"), falert("9", 22, "MINOR")]
    plc = ferrox_tcp("press", "SN-FX1", FERROX_TAGS, alerts, gps=1)
    write_configuration(sb, [plc])
    start_daemons(sb)
    ferrox_tcp_plc(sb, FERROX_PORT, {"values": FERROX_VALUES})
    cloud = Cloud(sb, shadow_desired((plc, 2, 2)))
    gw = start_gateway(sb)
    first = cloud.wait_telemetry(plc, 1, 15)
    t_arrival, raw, doc = first[0]
    # The time stamp is a quoted millisecond text of the cycle's start.
    assert isinstance(doc["ts"], str) and abs(int(doc["ts"]) / 1000 - t_arrival) < 3
    assert (doc["lon"], doc["lat"], doc["ss"], doc["nt"]) == ("24.938400", "60.169900", 23, "LTE")
    assert list(doc) == ["ts", "lon", "lat", "ss", "nt", "values"]
    v = doc["values"]
    assert {k: v[k] for k in v if k.startswith("tag.")} == {
        "tag.1": True, "tag.2": -1000, "tag.3": -1, "tag.4": 12.5, "tag.5": 4294967295}
    assert '"tag.4":12.500000' in raw and '"tag.1":true' in raw
    # First valid read of every alert is a change: active ones by severity, inactive as 0.
    assert {k: v[k] for k in v if k.startswith("alert.")} == {
        "alert.7": 3, "alert.8": 0, "alert.9": 2}
    # Alerts that stay the same are not reported again; a cleared one reports 0 once.
    later = cloud.wait_telemetry(plc, 1, 10, since=t_arrival + 0.5)
    assert not [k for k in later[0][2]["values"] if k.startswith("alert.")]
    # From before the change: a window that moves with each look loses a message that came
    # while a loaded machine was slow to look again.
    changed_at = time.time()
    update_state(sb, "fx", {"values": dict(FERROX_VALUES, **{"MB:20": 0, "MB:21": 1})})
    changed = wait_for(lambda: [m for m in cloud.telemetry(plc, since=changed_at)
                                if any(k.startswith("alert.") for k in m[2]["values"])], 10,
                       "an alert change")
    got = {k: x for k, x in changed[0][2]["values"].items() if k.startswith("alert.")}
    assert got == {"alert.7": 0, "alert.8": 4}
    assert gw.poll() is None


def test_unknown_severity_takes_the_code_of_the_alert_reported_before_it(sandbox):
    sb = sandbox
    # Severities outside the four names (compared exactly) pass validation; such an alert
    # becoming active reports the last code the poller gave any alert: 0 before the first.
    alerts = [falert("1", 20, "minor"), falert("2", 21, "MAJOR"), falert("3", 22, "Critical")]
    plc = ferrox_tcp("still", "SN-FX6", [ftag("1", 3, 100)], alerts)
    write_configuration(sb, [plc])
    start_daemons(sb)
    bits = {"MB:20": 1, "MB:21": 1, "MB:22": 1}
    ferrox_tcp_plc(sb, FERROX_PORT, {"values": bits})
    cloud = Cloud(sb, shadow_desired((plc, 0, 1)))  # alert changes alone make the messages
    start_gateway(sb)

    def alert_codes(since):
        return [{k: x for k, x in m[2]["values"].items() if k.startswith("alert.")}
                for m in cloud.telemetry(plc, since=since)]

    def reported(since, count):
        """The alerts reported since then, once `count` of them are (a change the
        simulator takes in the middle of a cycle is reported over two)."""
        merged = {}
        for codes in alert_codes(since):
            merged.update(codes)
        return merged if len(merged) >= count else None

    t = cloud.wait_telemetry(plc, 1, 15)[0][0]
    assert alert_codes(0) == [{"alert.1": 0, "alert.2": 3, "alert.3": 3}]
    # Then the code carries over from one cycle to the next: 1 and 2 clear (code 0), 2 comes
    # back as MAJOR (3) and, a cycle later, 1 comes back with that 3.
    for change, want in (({"MB:20": 0, "MB:21": 0}, {"alert.1": 0, "alert.2": 0}),
                         ({"MB:21": 1}, {"alert.2": 3}),
                         ({"MB:20": 1}, {"alert.1": 3})):
        bits.update(change)
        update_state(sb, "fx", {"values": bits})
        got = wait_for(lambda: reported(t + 0.1, len(want)), 10, "alerts %s" % want)
        assert got == want
        t = cloud.telemetry(plc)[-1][0]


def test_modbus_tcp_telemetry(sandbox):
    sb = sandbox
    tags = [mtag("10", "16bit_int_hi_first", 0), mtag("11", "32bit_float1234", 2),
            mtag("12", "8bit_uint", 0, read_function=1), mtag("13", "32bit_uint1234", 4,
                                                                read_function=4),
            mtag("14", "16bit", 0)]  # a format without decoding gives no entry
    alerts = [falert("1", 3, "WARNING", data_type=2), falert("2", 4, "MAJOR", data_type=2)]
    # One request per tag (read_blocks 0): the transaction ids below are that mode's.
    plc = modbus_tcp("boiler", "SN-MB1", tags, alerts, read_blocks=0)
    write_configuration(sb, [plc])
    start_daemons(sb)
    modbus_plc(sb, "127.0.0.1:%d" % MODBUS_PORT, {"units": {"1": {
        "hr": {"0": 0xFFFE, "2": 0x4120, "3": 0}, "co": {"0": 1},
        "ir": {"4": 0xFFFF, "5": 0xFFFE}, "di": {"3": 1, "4": 0}}}})
    cloud = Cloud(sb, shadow_desired((plc, 2, 2)))
    start_gateway(sb)
    t, raw, doc = cloud.wait_telemetry(plc, 1, 15)[0]
    assert list(doc) == ["ts", "ss", "nt", "values"]
    assert doc["values"] == {"tag.10": -2, "tag.11": 10.0, "tag.12": True,
                             "tag.13": 4294967294, "alert.1": 1, "alert.2": 0}
    assert '"tag.11":1.000000e+01' in raw
    # Each tag carries its own transaction id, advanced by every request: 1, 2, 3 ... Every
    # cycle asks for the five tags in order, so the n-th cycle's requests all carry n; the
    # alarm tags' requests (discrete inputs here) always carry 1.
    cloud.wait_telemetry(plc, 3, 10)
    gets = [r for r in plc_log(sb, "mb") if r["op"] == "get"]
    tag_gets = [r for r in gets if r["table"] != "di"]
    cycles = len(tag_gets) // len(tags)
    assert cycles >= 3, tag_gets
    where = [("hr", 0), ("hr", 2), ("co", 0), ("ir", 4), ("hr", 0)]
    for i, r in enumerate(tag_gets[:cycles * len(tags)]):
        assert (r["table"], r["addr"]) == where[i % len(tags)], tag_gets
        assert r["tid"] == 1 + i // len(tags), [g["tid"] for g in tag_gets]
    assert {r["tid"] for r in gets if r["table"] == "di"} == {1}


def test_late_modbus_tcp_reply_is_not_booked_against_the_next_tag(sandbox):
    sb = sandbox
    # Tag 20 answers 1.5 s late (the receive time-out is 1 s); its 4-byte reply then
    # arrives while the gateway waits for tag 21, which asked for one register.
    tags = [mtag("20", "32bit_int1234", 10), mtag("21", "16bit_uint_hi_first", 20)]
    plc = modbus_tcp("slowpoke", "SN-MB2", tags)
    write_configuration(sb, [plc])
    start_daemons(sb)
    modbus_plc(sb, "127.0.0.1:%d" % MODBUS_PORT, {
        "units": {"1": {"hr": {"10": 7, "11": 7, "20": 42}}}, "delay_ms": {"1:hr:10": 1500}})
    cloud = Cloud(sb, shadow_desired((plc, 2, 0)))
    start_gateway(sb)
    msgs = cloud.wait_telemetry(plc, 3, 25)
    for _, _, doc in msgs:
        assert doc["values"].get("tag.21") == 42, doc
        assert doc["values"].get("tag.20", 7 * 65536 + 7) == 7 * 65536 + 7, doc


def test_tags_every_ten_seconds_alerts_off_and_get_data(sandbox):
    sb = sandbox
    plc = ferrox_tcp("mixer", "SN-FX2", [ftag("1", 3, 100)], [falert("5", 20, "MINOR")])
    write_configuration(sb, [plc])
    start_daemons(sb)
    ferrox_tcp_plc(sb, FERROX_PORT, {"values": FERROX_VALUES})
    cloud = Cloud(sb, shadow_desired((plc, 10, 0)))
    start_gateway(sb)
    first = cloud.wait_telemetry(plc, 1, 15)
    second = cloud.wait_telemetry(plc, 2, 14)
    assert 8.5 <= second[1][0] - second[0][0] <= 11.5
    for _, _, doc in second:
        assert doc["values"] == {"tag.1": -1000}  # alarms_period 0: never polled
    reads = [r for r in plc_log(sb, "fx") if r["kind"] == "read"]
    assert {r["addr"] for r in reads} == {100}
    # GET_DATA: one full cycle at once, alerts included, and the tag schedule re-based.
    asked = time.time()
    cloud.get_data(plc)
    forced = cloud.wait_telemetry(plc, 1, 8, since=asked)[0]
    assert forced[0] - asked < 5  # the next scheduled pass is 10 s away
    assert forced[2]["values"] == {"tag.1": -1000, "alert.5": 2}
    nxt = cloud.wait_telemetry(plc, 2, 14, since=asked)[1]
    assert 8.5 <= nxt[0] - forced[0] <= 11.5
    assert "alert.5" not in nxt[2]["values"]
    assert first


def test_no_periods_no_connection_until_get_data(sandbox):
    sb = sandbox
    plc = ferrox_tcp("idle", "SN-FX3", [ftag("1", 3, 100)], [falert("5", 20, "MINOR")])
    write_configuration(sb, [plc])
    start_daemons(sb)
    ferrox_tcp_plc(sb, FERROX_PORT, {"values": FERROX_VALUES})
    cloud = Cloud(sb, shadow_desired((plc, 0, 0)))
    start_gateway(sb)
    sb.wait_syslog("FERROX: setting alerts period to:0", timeout=15)  # shadow applied
    time.sleep(4)
    assert plc_log(sb, "fx") == [] and cloud.telemetry(plc) == []
    cloud.get_data(plc)
    forced = cloud.wait_telemetry(plc, 1, 6)
    assert forced[0][2]["values"] == {"tag.1": -1000, "alert.5": 2}
    time.sleep(3)
    assert len(cloud.telemetry(plc)) == 1


def test_shadow_delta_rebases_the_tcp_schedule(sandbox):
    sb = sandbox
    plc = ferrox_tcp("tank", "SN-FX4", [ftag("1", 3, 100)])
    write_configuration(sb, [plc])
    start_daemons(sb)
    ferrox_tcp_plc(sb, FERROX_PORT, {"values": FERROX_VALUES})
    cloud = Cloud(sb, shadow_desired((plc, 60, 0)))
    start_gateway(sb)
    cloud.wait_telemetry(plc, 1, 15)
    sent = time.time()
    cloud.delta({plc.tag_key(): 2})
    # The next pass is due at the moment of the change plus the new period.
    msgs = cloud.wait_telemetry(plc, 2, 8, since=sent)
    assert 1.0 <= msgs[0][0] - sent <= 4.5
    assert 1.0 <= msgs[1][0] - msgs[0][0] <= 3.5


def test_plc_down_then_up_and_a_64_tag_payload(sandbox):
    sb = sandbox
    tags = [ftag("line_a_flow_%02d" % i, 3, 100) for i in range(64)]
    plc = ferrox_tcp("big", "SN-FX5", tags)
    write_configuration(sb, [plc])
    start_daemons(sb)
    cloud = Cloud(sb, shadow_desired((plc, 1, 0)))
    gw = start_gateway(sb)  # the PLC is not there yet
    time.sleep(5)
    assert cloud.telemetry(plc) == []
    sim = ferrox_tcp_plc(sb, FERROX_PORT, {"values": FERROX_VALUES})
    _, raw, doc = cloud.wait_telemetry(plc, 1, 12)[0]
    assert len(raw) > 1000
    assert doc["values"] == {"tag.line_a_flow_%02d" % i: -1000 for i in range(64)}
    sim.kill()
    sim.wait()
    down = time.time()
    time.sleep(3)
    ferrox_tcp_plc(sb, FERROX_PORT, {"values": {"MI:100": 5}})
    back = wait_for(lambda: [m for m in cloud.telemetry(plc, since=down)
                             if m[2]["values"].get("tag.line_a_flow_00") == 5], 15, "PLC back")
    assert len(back[0][2]["values"]) == 64
    assert gw.poll() is None
