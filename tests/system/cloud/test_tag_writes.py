"""Tag writes from the cloud to the PLC simulators, over TCP and over pty serial lines."""

import json
import os
import struct
import subprocess
import time

import pytest

from conftest import DEVICE, REPO, plc

PY = "/usr/bin/python3"
FERROX_SIM = os.path.join(REPO, "testbed", "ferrox_plc.py")
MODBUS_SIM = os.path.join(REPO, "testbed", "modbus_plc.py")
WAIT_TCP = """
import socket, sys, time
end = time.time() + 10
while time.time() < end:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit(1)
"""
SERIAL = {"method": "serial", "serial_device": "rs485", "baud_rate": "9600", "databits": "8",
          "parity": "none", "stopbits": "1", "timeout": 1}


def start_sim(sb, argv, tcp_port=None, log="/tmp/sim.log"):
    p = sb.spawn([PY] + argv + ["--log", log], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if tcp_port:
        assert sb.run([PY, "-c", WAIT_TCP, str(tcp_port)], timeout=20).returncode == 0
    else:
        p.stdout.readline()  # "serving <path>"
    return p


def sim_log(sb, path="/tmp/sim.log"):
    if not sb.exists(path):
        return []
    return [json.loads(line) for line in sb.read(path).splitlines() if line.strip()]


def wait_log(sb, pred, timeout=15.0, path="/tmp/sim.log"):
    deadline = time.monotonic() + timeout
    while True:
        recs = [r for r in sim_log(sb, path) if pred(r)]
        if recs:
            return recs
        if time.monotonic() >= deadline:
            raise TimeoutError(f"no matching simulator record in {timeout}s: {sim_log(sb, path)}")
        time.sleep(0.05)


def ferrox_write_frame(type_code, addr, value_bytes, tcp):
    block = bytes((0, 0, 1, 0, type_code, 1, addr & 0xFF, addr >> 8)) + value_bytes
    head = bytearray(b"/_OPLC\x00\xfe\x01\x00\x00\x00" + bytes((0x50, 0, 0, 0, 0, 0, 1, 0)))
    head += struct.pack("<H", len(block))
    csum = lambda d: struct.pack("<H", (65536 - sum(d) % 65536) % 65536)  # noqa: E731
    frame = bytes(head) + csum(head) + block + csum(block) + b"\\"
    return (b"\x01\x00\x66\x00" + struct.pack("<H", len(frame)) + frame) if tcp else frame


def write_request(shadow, serial, values):
    shadow.publish(f"v1/device/{DEVICE}/toasset/{serial}/tag", json.dumps({"values": values}))


FERROX_TAGS = [
    {"id": "t1", "access": "RW", "data_type": 3, "address": 100},
    {"id": "f", "access": "RW", "data_type": 7, "address": 7},
    {"id": "ro", "access": "RO", "data_type": 3, "address": 200},
    {"id": "b", "access": "RW", "data_type": 1, "address": 5},
]


def test_ferrox_tcp_writes_in_configuration_order_with_the_right_bytes(cloud):
    shadow = cloud.start_shadow()
    start_sim(cloud.sb, [FERROX_SIM, "--tcp", "127.0.0.1:20256"], tcp_port=20256)
    h = cloud.harness([plc("S1", port=20256, tags=FERROX_TAGS)])
    assert h.wait_shadow()
    write_request(shadow, "S1", {"tag.b": True, "tag.ro": 5, "tag.f": "1.5", "tag.t1": 42})
    recs = wait_log(cloud.sb, lambda r: r["kind"] == "write" and r["op"] == "MB")
    writes = [r for r in sim_log(cloud.sb) if r["kind"] == "write"]
    assert [(r["op"], r["addr"], r["value"]) for r in writes] == [
        ("MI", 100, 42), ("MF", 7, 1.5), ("MB", 5, 1)]
    # The simulator logs the frame behind the 6-byte TCP prefix.
    assert bytes.fromhex(writes[0]["raw"]) == ferrox_write_frame(3, 100, b"\x2a\x00", tcp=True)[6:]
    assert bytes.fromhex(writes[1]["raw"]) == ferrox_write_frame(7, 7, b"\xc0\x3f\x00\x00",
                                                                 tcp=True)[6:]
    assert recs


@pytest.mark.parametrize("muted,attempts", [(False, 1), (True, 3)])
def test_ferrox_serial_retries_stop_at_the_first_valid_reply(cloud, muted, attempts):
    shadow = cloud.start_shadow()
    cloud.sb.pty_pair("/dev/rs485", "/tmp/plc485")
    cloud.sb.write("/tmp/sim.json", json.dumps({"values": {}, "mute": ["MI:100"] if muted else []}))
    start_sim(cloud.sb, [FERROX_SIM, "--serial", "/tmp/plc485", "--state", "/tmp/sim.json"])
    h = cloud.harness([plc("S1", poll_retry=3, tags=FERROX_TAGS, **SERIAL)])
    assert h.wait_shadow()
    assert h.command("open_serial 0")["serial_fd"] > 0
    write_request(shadow, "S1", {"tag.t1": "-2"})
    wait_log(cloud.sb, lambda r: r["kind"] == "write")
    # Then a second write shows the first one is over (the writer takes them in turn).
    write_request(shadow, "S1", {"tag.b": "true"})
    wait_log(cloud.sb, lambda r: r["kind"] == "write" and r["op"] == "MB", timeout=20)
    writes = [r for r in sim_log(cloud.sb) if r["kind"] == "write"]
    assert [(r["op"], r["value"]) for r in writes] == [("MI", -2)] * attempts + [("MB", 1)]
    assert bytes.fromhex(writes[0]["raw"]) == ferrox_write_frame(3, 100, b"\xfe\xff", tcp=False)
    assert not any(r["kind"] == "garbage" for r in sim_log(cloud.sb))
    deadline = time.monotonic() + 5
    while cloud.sb.exists("/tmp/rs485-lock") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not cloud.sb.exists("/tmp/rs485-lock")


def test_serial_write_waits_for_the_device_lock(cloud):
    shadow = cloud.start_shadow()
    cloud.sb.pty_pair("/dev/rs485", "/tmp/plc485")
    start_sim(cloud.sb, [FERROX_SIM, "--serial", "/tmp/plc485"])
    h = cloud.harness([plc("S1", poll_retry=1, tags=FERROX_TAGS, **SERIAL)])
    assert h.wait_shadow()
    assert h.command("open_serial 0")["serial_fd"] > 0
    cloud.sb.write("/tmp/rs485-lock", "")  # another holder, such as a poller mid-cycle
    write_request(shadow, "S1", {"tag.t1": 7})
    time.sleep(1.5)
    assert sim_log(cloud.sb) == []
    released = time.time()
    cloud.sb.remove("/tmp/rs485-lock")
    rec = wait_log(cloud.sb, lambda r: r["kind"] == "write")[0]
    assert rec["value"] == 7 and rec["t"] - released < 1.0


MODBUS_TAGS = [
    {"id": "hr1", "access": "RW", "write_function": 6, "address": 1,
     "data_format": "16bit_int_hi_first"},
    {"id": "fl", "access": "RW", "write_function": 16, "address": 2,
     "data_format": "32bit_float1234"},
    {"id": "coil", "access": "RW", "write_function": 5, "address": 10, "data_format": "8bit_int"},
    {"id": "ro", "access": "RO", "write_function": 6, "address": 9,
     "data_format": "16bit_int_hi_first"},
]


@pytest.mark.parametrize("line", ["tcp", "rtu"])
def test_modbus_writes(cloud, line):
    shadow = cloud.start_shadow()
    if line == "tcp":
        start_sim(cloud.sb, [MODBUS_SIM, "--tcp", "127.0.0.1:1502"], tcp_port=1502)
        conf = plc("S1", model="modbus_slave", port=1502, tags=MODBUS_TAGS)
    else:
        cloud.sb.pty_pair("/dev/rs485", "/tmp/plc485")
        start_sim(cloud.sb, [MODBUS_SIM, "--rtu", "/tmp/plc485", "--baud", "9600"])
        conf = plc("S1", model="modbus_slave", poll_retry=2, tags=MODBUS_TAGS, **SERIAL)
    h = cloud.harness([conf])
    assert h.wait_shadow()
    if line == "rtu":
        assert h.command("open_serial 0")["serial_fd"] > 0
    write_request(shadow, "S1", {"tag.coil": True, "tag.fl": 10, "tag.hr1": "1000",
                                 "tag.ro": 3})
    wait_log(cloud.sb, lambda r: r["op"] == "set" and r["table"] == "co")
    sets = [(r["table"], r["addr"], r["values"]) for r in sim_log(cloud.sb) if r["op"] == "set"]
    assert sets == [("hr", 1, [1000]), ("hr", 2, [0x4120, 0]), ("co", 10, [1])]


# A silent TCP peer that logs, per connection, every byte it got before the peer closed.
RAW_LISTENER = """
import json, socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(5)
s.settimeout(0.2)
end = time.time() + 20
while time.time() < end:
    try:
        c, _ = s.accept()
    except OSError:
        continue
    c.settimeout(5)
    got = b""
    try:
        while True:
            chunk = c.recv(256)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    c.close()
    with open(sys.argv[2], "a") as f:
        f.write(json.dumps({"kind": "conn", "raw": got.hex()}) + "\\n")
"""


def test_modbus_tcp_function_without_a_request_form_sends_nothing(cloud):
    shadow = cloud.start_shadow()
    cloud.sb.spawn([PY, "-c", RAW_LISTENER, "1502", "/tmp/raw.log"])
    assert cloud.sb.run([PY, "-c", WAIT_TCP, "1502"], timeout=20).returncode == 0
    odd = {"id": "odd", "access": "RW", "write_function": 10, "address": 3,
           "data_format": "16bit_int_hi_first"}
    h = cloud.harness([plc("S1", model="modbus_slave", port=1502, tags=[odd] + MODBUS_TAGS)])
    assert h.wait_shadow()
    write_request(shadow, "S1", {"tag.odd": 5, "tag.hr1": "7"})
    wait_log(cloud.sb, lambda r: r["raw"], path="/tmp/raw.log")
    conns = [bytes.fromhex(r["raw"]) for r in sim_log(cloud.sb, "/tmp/raw.log")]
    # The readiness probe, then only the single write of hr1 (function 6, address 1, value
    # 7): the odd tag has no request form, so its write is refused before any connection.
    assert conns == [b"", bytes.fromhex("000100000006" "01" "06" "0001" "0007")]


def test_a_hanging_write_stops_neither_telemetry_nor_other_plcs(cloud):
    telemetry = f"v1/device/{DEVICE}/asset/S2/tag"
    shadow = cloud.start_shadow(record=[telemetry])
    start_sim(cloud.sb, [FERROX_SIM, "--tcp", "127.0.0.1:20257"], tcp_port=20257)
    # S1's PLC never answers: nobody listens on its port, so its write keeps retrying.
    h = cloud.harness([plc("S1", port=20999, tags=FERROX_TAGS),
                       plc("S2", port=20257, tags=FERROX_TAGS)])
    assert h.wait_shadow()
    write_request(shadow, "S1", {"tag.t1": 1})
    time.sleep(0.5)
    start = shadow.mark()
    h.command("pump 1 100 30")
    write_request(shadow, "S2", {"$sys$.opcode": "GET_DATA", "tag.t1": 2})
    h.wait_state(lambda s: s["plcs"][1]["getdata_requested"] == 1, timeout=5)
    wait_log(cloud.sb, lambda r: r["kind"] == "write" and r["value"] == 2, timeout=10)
    shadow.wait_message(lambda m: m.topic == telemetry and m.payload == '{"pump":29}',
                        timeout=15, start=start)
    assert len(shadow.messages(telemetry)) == 30
    assert h.state()["plcs"][0]["getdata_requested"] == 0
