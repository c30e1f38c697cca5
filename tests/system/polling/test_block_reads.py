"""Modbus block reads end to end: the telemetry of a PLC read in blocks equals that of one
read a request per tag (TCP and RTU), a PLC that refuses long reads makes the poller split
its blocks and keep the splits, the RTU line keeps its 3.5-character silence between frames,
and a kept Modbus TCP connection carries the cycles and the writes."""

import json
import time

import pytest

from testbed.plant import (Cloud, Plc, modbus_plc, plc_log, shadow_desired, start_daemons,
                                start_gateway, update_state, wait_for, write_configuration)
from test_tcp_pollers import MODBUS_PORT, falert, mtag

FAST_LINE = dict(baud_rate="115200", databits="8", parity="none", stopbits="1")
FORMATS = ["8bit_int", "8bit_uint", "16bit_int_hi_first", "16bit_int_low_first",
           "16bit_uint_hi_first", "16bit_uint_low_first", "32bit_int1234", "32bit_int4321",
           "32bit_int2143", "32bit_int3412", "32bit_uint1234", "32bit_uint4321",
           "32bit_uint2143", "32bit_uint3412", "32bit_float1234", "32bit_float4321",
           "32bit_float2143", "32bit_float3412"]


def mixed_tags():
    """Every 16- and 32-bit format on holding registers back to back, 64-bit ones and a text
    behind them, some on input registers, bit tags (one of two bits), a register's bit, a
    scaled value, overlapping and shared registers, a far tag, a format without a decoding."""
    tags, addr = [], 0
    for fmt in FORMATS:
        tags.append(mtag("h%d" % addr, fmt, addr))
        addr += 2 if "32" in fmt else 1
    tags += [mtag("i0", "32bit_float1234", 0, read_function=4),
             mtag("i2", "16bit_int_low_first", 2, read_function=4),
             mtag("i3", "32bit_int3412", 3, read_function=4),
             mtag("c0", "8bit_uint", 0, read_function=1),
             mtag("c1", "32bit_int1234", 1, read_function=1),  # two bits
             mtag("c5", "16bit_int_hi_first", 5, read_function=1),
             mtag("d2", "8bit_int", 2, read_function=2),
             mtag("d9", "8bit_int", 9, read_function=2),
             mtag("o1", "32bit_uint1234", 1),  # across two tags' registers
             mtag("o2", "8bit_int", 2),  # shares a register
             mtag("o2b", "16bit_uint_low_first", 2),
             dict(mtag("w26", "64bit_int12345678", 26)),
             dict(mtag("w30", "64bit_uint87654321", 30)),
             dict(mtag("s34", "string_hi_first", 34), length=3),
             dict(mtag("b5", "16bit_uint_hi_first", 5), bit=3),  # a bit of a shared register
             dict(mtag("k7", "16bit_int_hi_first", 7), scale="0.1", offset="2"),
             mtag("far", "16bit_int_hi_first", 200),
             mtag("none", "16bit", 5)]  # no decoding: no entry
    return tags


def mixed_alerts():
    return [falert("1", 3, "WARNING", data_type=1), falert("2", 9, "MAJOR", data_type=2),
            falert("3", 5, "MINOR", data_type=1), falert("4", 4, "CRITICAL", data_type=3)]


def unit_tables():
    hr = {str(a): (0x9E37 * (a + 1) + 0x1F) & 0xFFFF for a in range(40)}
    hr["200"] = 0x8001
    ir = {str(a): (0x7F4A * (a + 3)) & 0xFFFF for a in range(8)}
    co = {str(a): a % 3 == 0 for a in range(12)}
    di = {str(a): a % 2 for a in range(12)}
    return {"hr": hr, "ir": ir, "co": {k: int(v) for k, v in co.items()}, "di": di}


def values_text(raw):
    """The telemetry's values object as sent, byte for byte."""
    return raw[raw.index('"values"'):]


def per_unit_gets(sb, name, unit):
    return [r for r in plc_log(sb, name) if r.get("unit") == unit and r["op"] == "get"]


def unit_cycles(gets):
    """Cycles of one unit: how often its first request recurs."""
    key = lambda r: (r["table"], r["addr"], r["count"])
    return sum(key(r) == key(gets[0]) for r in gets)


@pytest.mark.parametrize("transport", ["tcp", "rtu"])
def test_block_reads_send_the_same_telemetry_as_reads_per_tag(sandbox, transport):
    sb = sandbox
    tags, alerts = mixed_tags(), mixed_alerts()
    if transport == "tcp":
        way = dict(communication_method="tcp_ip", ip_address="127.0.0.1", port=MODBUS_PORT)
    else:
        sb.pty_pair("/dev/rs485", "/tmp/plc485")
        way = dict(communication_method="serial", serial_device="rs485", **FAST_LINE)
    # The same tags on two units of one simulator holding the same tables.
    single = Plc("single", "SN-B0", tags, alerts, plc_model="modbus_slave", modbus_device_id=1,
                 read_blocks=0, **way)
    blocks = Plc("blocks", "SN-B1", tags, alerts, plc_model="modbus_slave", modbus_device_id=2,
                 **way)
    write_configuration(sb, [single, blocks])
    start_daemons(sb)
    where = "/tmp/plc485" if transport == "rtu" else "127.0.0.1:%d" % MODBUS_PORT
    modbus_plc(sb, where, {"units": {"1": unit_tables(), "2": unit_tables()}},
               rtu=transport == "rtu")
    cloud = Cloud(sb, shadow_desired((single, 1, 1), (blocks, 1, 1)))
    start_gateway(sb)
    a = cloud.wait_telemetry(single, 3, 40)
    b = cloud.wait_telemetry(blocks, 3, 40)
    for (_, raw_a, doc_a), (_, raw_b, doc_b) in zip(a[:3], b[:3]):
        assert values_text(raw_a) == values_text(raw_b)
    first = a[0][2]["values"]
    assert len([k for k in first if k.startswith("tag.")]) == len(tags) - 1  # "none" gives none
    assert {k: v for k, v in first.items() if k.startswith("alert.")} == {
        "alert.1": 1, "alert.2": 3, "alert.3": 0}
    # One request per tag and alarm tag on unit 1, far fewer on unit 2: holding registers
    # 0-39, input registers 0-4, coils 0-5, discrete inputs 2 and 9 and register 200. Unit
    # 2's cycles are counted by its own first request, which every cycle asks once: the two
    # units need not keep step, and its last cycle may still be under way.
    n_single = len(per_unit_gets(sb, "mb", 1))
    gets = per_unit_gets(sb, "mb", 2)
    assert max(r["count"] for r in gets) >= 30, gets[:10]
    assert n_single >= len(tags) + len(alerts), n_single
    cycles = unit_cycles(gets)
    assert len(gets) <= cycles * 10, (len(gets), cycles, gets[:20])


@pytest.mark.parametrize("transport", ["tcp", "rtu"])
def test_refused_blocks_are_split_and_the_splits_kept(sandbox, transport):
    sb = sandbox
    tags = [mtag(str(a), "16bit_int_hi_first", a) for a in range(64)]
    if transport == "tcp":
        way = dict(communication_method="tcp_ip", ip_address="127.0.0.1", port=MODBUS_PORT)
        where = "127.0.0.1:%d" % MODBUS_PORT
    else:
        sb.pty_pair("/dev/rs485", "/tmp/plc485")
        way = dict(communication_method="serial", serial_device="rs485", **FAST_LINE)
        where = "/tmp/plc485"
    plc = Plc("tank", "SN-SPLIT", tags, plc_model="modbus_slave", **way)
    write_configuration(sb, [plc])
    start_daemons(sb)
    modbus_plc(sb, where, {"units": {"1": {"hr": {str(a): 1000 + a for a in range(64)}}}},
               rtu=transport == "rtu", extra=["--max-registers", "16"])
    cloud = Cloud(sb, shadow_desired((plc, 1, 0)))
    start_gateway(sb)
    msgs = cloud.wait_telemetry(plc, 5, 40)
    want = {"tag.%d" % a: 1000 + a for a in range(64)}
    for _, _, doc in msgs:  # no tag lost, the first cycle included
        assert doc["values"] == want
    # The accesses cycle by cycle (cycles are a second apart).
    records = [r for r in plc_log(sb, "mb") if r["op"] in ("get", "refused")]
    cycles = []
    for r in records:
        if not cycles or r["t"] - cycles[-1][-1]["t"] > 0.5:
            cycles.append([])
        cycles[-1].append(r)
    assert len(cycles) >= 4, cycles
    shape = [[(r["op"], r["addr"], r["count"]) for r in c] for c in cycles]
    # The first cycle halves 64 to 32 to 16 (3 refusals, 4 reads); from then on 4 reads.
    assert shape[0] == [("refused", 0, 64), ("refused", 0, 32), ("get", 0, 16), ("get", 16, 16),
                        ("refused", 32, 32), ("get", 32, 16), ("get", 48, 16)], shape[0]
    four = [("get", a, 16) for a in (0, 16, 32, 48)]
    for c in shape[1:-1]:  # the last may still be under way
        assert c == four, shape
    splits = [r.msg.rstrip("\n") for r in sb.syslog() if "refused the block read" in r.msg]
    assert splits == [
        "FERROX: PLC [tank] refused the block read of unit 1, function 3, addresses %s; "
        "split at %d from now on" % (span, at)
        for span, at in (("0 to 63", 32), ("0 to 31", 16), ("32 to 63", 48))], splits


def test_rtu_requests_keep_the_lines_silence_at_9600_baud(sandbox):
    sb = sandbox
    sb.pty_pair("/dev/rs485", "/tmp/plc485")
    line = dict(baud_rate="9600", databits="8", parity="none", stopbits="1")
    # Tags apart, so that a cycle is several requests back to back.
    tags = [mtag(str(a), "16bit_int_hi_first", a) for a in range(0, 40, 4)]
    plc = Plc("slow", "SN-SIL", tags, communication_method="serial", plc_model="modbus_slave",
              serial_device="rs485", **line)
    write_configuration(sb, [plc])
    start_daemons(sb)
    # The simulator answers when the request and its reply would have crossed a real line:
    # the gateway's silence then counts from the reply, not from its estimate of the end of
    # its own request (which, on a pty that moves bytes at once, would come later).
    modbus_plc(sb, "/tmp/plc485", {"units": {"1": {"hr": {"0": 5}}}}, rtu=True, baud=9600,
               extra=["--frame-log", "/tmp/frames.log", "--wire-delay", "9600"])
    cloud = Cloud(sb, shadow_desired((plc, 1, 0)))
    start_gateway(sb)
    cloud.wait_telemetry(plc, 4, 40)
    frames = [json.loads(x) for x in sb.read("/tmp/frames.log").splitlines() if x.strip()]
    # From each reply handed to the line to the first byte of the request after it.
    gaps = [(b["t"] - a["t"]) * 1000 for a, b in zip(frames, frames[1:])
            if a["dir"] == "tx" and b["dir"] == "rx" and b["t"] - a["t"] < 0.5]
    assert len(gaps) >= 3 * (len(tags) - 1), frames[:20]
    silence_ms = 3.5 * 11 * 1000 / 9600  # 4.01 ms
    assert min(gaps) >= silence_ms, sorted(gaps)[:5]
    print("reply to next request: min %.3f ms, median %.3f ms over %d gaps (silence %.3f ms)" % (
        min(gaps), sorted(gaps)[len(gaps) // 2], len(gaps), silence_ms))


def test_a_kept_tcp_connection_carries_cycles_and_writes(sandbox):
    sb = sandbox
    tags = [mtag("1", "16bit_int_hi_first", 0), mtag("2", "16bit_int_hi_first", 1),
            mtag("3", "16bit_int_hi_first", 7)]
    plc = Plc("press", "SN-KEEP", tags, [falert("1", 2, "MAJOR")],
              communication_method="tcp_ip", plc_model="modbus_slave", ip_address="127.0.0.1",
              port=MODBUS_PORT, tcp_keep_open=1, tcp_idle_close=3)
    write_configuration(sb, [plc])
    start_daemons(sb)
    modbus_plc(sb, "127.0.0.1:%d" % MODBUS_PORT, {"units": {"1": {"hr": {"0": 11, "1": 12}}}})
    cloud = Cloud(sb, shadow_desired((plc, 1, 1)))
    start_gateway(sb)
    t0 = cloud.wait_telemetry(plc, 4, 30)[-1][0]
    # A write between cycles goes over the same connection.
    cloud.shadow.publish(plc.write_topic, json.dumps({"values": {"tag.3": 77}}), qos=1)
    wait_for(lambda: [r for r in plc_log(sb, "mb") if r["op"] == "set"], 10, "the write")
    cloud.wait_telemetry(plc, 2, 10, since=t0 + 1.5)
    log = plc_log(sb, "mb")
    assert [r["op"] for r in log].count("connect") == 1, log
    # The reads' transaction ids run on across cycles (a write's is always 1; the simulator
    # reads the written register back for its echo).
    write_tid = next(r["tid"] for r in log if r["op"] == "set")
    tids = [r["tid"] for r in log if r["op"] == "get" and r["tid"] != write_tid]
    assert all(b > a for a, b in zip(tids, tids[1:])), tids
    # A reply later than the time-out: that cycle's connection is closed, the next one new.
    mark = len(log)
    update_state(sb, "mb", {"units": {"1": {"hr": {"0": 11, "1": 12}}},
                            "delay_ms": {"1:hr:7": 1500}})
    wait_for(lambda: [r for r in plc_log(sb, "mb")[mark:] if r["op"] == "connect"], 15,
             "a new connection after the late reply")
    # Unused for tcp_idle_close (3 s): closed, and the next cycle connects anew.
    update_state(sb, "mb", {"units": {"1": {"hr": {"0": 11, "1": 12}}}})
    cloud.delta({plc.tag_key(): 6, plc.alert_key(): 0})
    time.sleep(1.5)
    mark = len(plc_log(sb, "mb"))
    wait_for(lambda: len([r for r in plc_log(sb, "mb")[mark:] if r["op"] == "connect"]) >= 2,
             30, "a connection per 6 s cycle after 3 s idle")
