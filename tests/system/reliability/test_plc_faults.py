"""Faulty TCP PLCs next to healthy ones: a PLC that accepts and never answers, one that resets
the connection in the middle of a reply, one that refuses connections for minutes and one
whose address silently drops every packet. Each fault costs the gateway no more than its
configured time-out per exchange, the faulty PLC is polled again and again (and read again
once it is back), and the healthy PLCs' cycles keep their 2-second period throughout.

Run as a program, this file is the faulty PLC itself (started inside the sandbox):
    test_plc_faults.py --listen 127.0.0.1:20301 --protocol ferrox|modbus --mode mute|reset \
        --values '{"100": 4242}' --reset-addr 101 --log /tmp/mute.log
"""

import json
import os
import socket
import struct
import sys
import threading
import time

import pytest

if __name__ == "__main__":  # as the faulty PLC: the repository's modules by path
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))))))

from testbed.plant import (FERROX_PLC, PY, Cloud, Plc, ferrox_tcp_plc, modbus_plc,
                                shadow_desired, start_daemons, start_gateway, wait_for,
                                wait_port, write_configuration)
from testbed.ferrox_plc import read_exact

PERIOD_S = 2
GAP_MAX_S = 3.5       # a healthy PLC's cycles: 2-second period, whole-second schedule
TIMEOUT_SLACK_S = 1.0  # scheduling on a loaded machine, on top of a configured time-out


# ---- the faulty PLC ------------------------------------------------------------------------

def ferrox_request(conn):
    """(operand address, reply frame) of one ferrox TCP read request, or None at the end."""
    from testbed import ferrox_plc as fx
    head = read_exact(conn, 6)
    body = head and read_exact(conn, head[4] | head[5] << 8)
    if not body or len(body) < 30:
        return None
    type_code, addr = body[26], body[28] | body[29] << 8
    op = fx.OPERANDS.get(type_code, "MI")
    return addr, lambda values: fx.tcp_wrap(fx.make_frame(fx.CMD_READ, fx.encode_value(
        op, values.get(str(addr), 0))))


def modbus_request(conn):
    """The same for a Modbus TCP read of holding registers (function 3)."""
    req = read_exact(conn, 12)
    if not req:
        return None
    tid, unit, fc, addr, qty = struct.unpack(">H4xBBHH", req)

    def reply(values):
        data = b"".join(struct.pack(">H", values.get(str(addr + i), 0) & 0xFFFF)
                        for i in range(qty))
        return struct.pack(">HHHBBB", tid, 0, 3 + len(data), unit, fc, len(data)) + data
    return addr, reply


def serve_faulty(conn, number, args, log):
    """One connection: log every request; mute answers nothing, reset answers every request
    but the one for --reset-addr, of which it sends half and then resets the connection."""
    read_request = ferrox_request if args.protocol == "ferrox" else modbus_request
    values = json.loads(args.values)
    log(conn=number, event="accept")
    with conn:
        while True:
            try:
                got = read_request(conn)
            except OSError:
                got = None
            if got is None:
                log(conn=number, event="closed")
                return
            addr, reply = got
            log(conn=number, event="request", addr=addr)
            if args.mode == "mute":
                continue
            frame = reply(values)
            if addr != args.reset_addr:
                conn.sendall(frame)
                continue
            conn.sendall(frame[:len(frame) // 2])
            time.sleep(0.05)  # the half reply leaves before the reset
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            log(conn=number, event="reset", addr=addr)
            return  # closing with a zero linger sends RST


def faulty_plc_main(argv):
    import argparse
    ap = argparse.ArgumentParser(description="a faulty TCP PLC")
    ap.add_argument("--listen", required=True)
    ap.add_argument("--protocol", choices=("ferrox", "modbus"), required=True)
    ap.add_argument("--mode", choices=("mute", "reset"), required=True)
    ap.add_argument("--values", default="{}", help='JSON {"address": value}')
    ap.add_argument("--reset-addr", type=int, default=-1)
    ap.add_argument("--log", required=True)
    args = ap.parse_args(argv)
    lock = threading.Lock()

    def log(**rec):
        rec["t"] = time.time()
        with lock, open(args.log, "a") as f:
            f.write(json.dumps(rec) + "\n")

    host, port = args.listen.rsplit(":", 1)
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((host, int(port)))
    srv.listen(8)
    for number in range(1, 1_000_000):
        conn, _ = srv.accept()
        threading.Thread(target=serve_faulty, args=(conn, number, args, log), daemon=True).start()
    return 0


# ---- the plant -----------------------------------------------------------------------------

def faulty_plc(sb, port, protocol, mode, values, reset_addr=-1):
    name = "/tmp/%s-%s-%d.log" % (protocol, mode, port)
    sb.spawn([PY, os.path.abspath(__file__), "--listen", "127.0.0.1:%d" % port, "--protocol",
              protocol, "--mode", mode, "--values", json.dumps(values), "--reset-addr",
              str(reset_addr), "--log", name])
    wait_port(sb, port)
    return name


def events(sb, log):
    try:
        text = sb.read(log)
    except (FileNotFoundError, OSError):
        return []
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def tcp_plc(name, serial, model, port, tags, timeout=1, ip="127.0.0.1"):
    plc = Plc(name, serial, tags, communication_method="tcp_ip", plc_model=model,
              ip_address=ip, port=port)
    plc.device["timeout"] = timeout
    return plc


def ftag(tag_id, address, data_type=3):
    return dict(data_type=data_type, tag_id=tag_id, name="n" + tag_id, access="RO",
                address=address)


def mtag(tag_id, address, fmt="16bit_uint_hi_first"):
    return dict(data_type=fmt, tag_id=tag_id, name="n" + tag_id, address=address,
                read_function=3, write_function=6)


HEALTHY_FX_PORT, HEALTHY_MB_PORT = 20256, 1502
HEALTHY_FX = tcp_plc("press", "SN-OK1", "fx200", HEALTHY_FX_PORT,
                     [ftag("p1", 100), ftag("p2", 8, data_type=5)])
HEALTHY_MB = tcp_plc("boiler", "SN-OK2", "modbus_slave", HEALTHY_MB_PORT,
                     [mtag("b1", 0), mtag("b2", 1)])
HEALTHY_EXPECT = {HEALTHY_FX.serial: {"tag.p1": -1000, "tag.p2": 123456789},
                  HEALTHY_MB.serial: {"tag.b1": 4321, "tag.b2": 8765}}


def start_healthy(sb):
    ferrox_tcp_plc(sb, HEALTHY_FX_PORT, {"values": {"MI:100": -1000, "ML:8": 123456789}})
    modbus_plc(sb, "127.0.0.1:%d" % HEALTHY_MB_PORT, {"units": {"1": {"hr": {"0": 4321,
                                                                         "1": 8765}}}})


def assert_healthy_kept_their_period(cloud, start, end):
    for plc in (HEALTHY_FX, HEALTHY_MB):
        msgs = [m for m in cloud.telemetry(plc) if start <= m[0] <= end]
        for _, _, doc in msgs:
            assert doc["values"] == HEALTHY_EXPECT[plc.serial], doc
        stamps = [int(doc["ts"]) / 1000 for _, _, doc in msgs]
        arrivals = [t for t, _, _ in msgs]
        assert len(stamps) >= (end - start) / GAP_MAX_S - 1, (plc.name, len(stamps))
        for series in (stamps, arrivals):
            gaps = [b - a for a, b in zip(series, series[1:])]
            assert max(gaps) <= GAP_MAX_S and min(gaps) >= PERIOD_S - 1.2, (
                plc.name, [round(g, 2) for g in gaps])
        print("%s: %d cycles, time-stamp gaps %.2f..%.2f s" % (
            plc.name, len(stamps), min(gaps), max(gaps)))
        assert arrivals[0] - start <= GAP_MAX_S and end - arrivals[-1] <= GAP_MAX_S, (
            plc.name, arrivals[0] - start, end - arrivals[-1])


def by_connection(evs):
    conns = {}
    for e in evs:
        conns.setdefault(e["conn"], []).append(e)
    return [conns[k] for k in sorted(conns)]


def assert_mute_bounded(evs, tags, timeout, end):
    """Every request of a cycle waits one time-out for the reply that never comes, then the
    next is sent; the next cycle connects again after the pause."""
    conns = by_connection(evs)
    assert len(conns) >= 3, conns
    all_waits = []
    for i, conn in enumerate(conns[:-1]):
        requests = [e["t"] for e in conn if e["event"] == "request"]
        assert len(requests) == tags, conn
        waits = [b - a for a, b in zip(requests, requests[1:])]
        waits.append(next(e["t"] for e in conn if e["event"] == "closed") - requests[-1])
        for w in waits:
            assert timeout - 0.1 <= w <= timeout + TIMEOUT_SLACK_S, (i, waits)
        all_waits += waits
        to_next = conns[i + 1][0]["t"] - requests[-1]
        assert to_next <= timeout + PERIOD_S + TIMEOUT_SLACK_S, (i, to_next)
    assert end - conns[-1][0]["t"] <= tags * timeout + PERIOD_S + 2 * TIMEOUT_SLACK_S
    return min(all_waits), max(all_waits), len(conns)


def assert_reset_bounded(evs, end):
    """Each connection ends with the reset; the cycle gives up on it at once and the next
    cycle comes with the period."""
    conns = by_connection(evs)
    assert len(conns) >= 3, conns
    for i, conn in enumerate(conns[:-1]):
        kinds = [e["event"] for e in conn]
        assert kinds == ["accept", "request", "request", "reset"], conn
        to_next = conns[i + 1][0]["t"] - conn[-1]["t"]
        assert to_next <= PERIOD_S + TIMEOUT_SLACK_S, (i, to_next)
    assert end - conns[-1][0]["t"] <= PERIOD_S + 2 * TIMEOUT_SLACK_S
    return len(conns)


MUTE_FX = tcp_plc("silo", "SN-MUTE1", "fx200", 20301, [ftag("s1", 100), ftag("s2", 101),
                                                       ftag("s3", 102)], timeout=2)
MUTE_MB = tcp_plc("pump", "SN-MUTE2", "modbus_slave", 1503, [mtag("u1", 0), mtag("u2", 1)],
                  timeout=2)
RESET_FX = tcp_plc("mixer", "SN-RST1", "fx200", 20302, [ftag("r1", 100), ftag("r2", 101),
                                                        ftag("r3", 102)])
RESET_MB = tcp_plc("valve", "SN-RST2", "modbus_slave", 1504, [mtag("v1", 0), mtag("v2", 1),
                                                             mtag("v3", 2)])
# The faulty simulators fail one request at its address: their Modbus PLCs are read one
# request per tag (with blocks, the reset PLC's tags would be one request from address 0).
MUTE_MB.device["read_blocks"] = 0
RESET_MB.device["read_blocks"] = 0
RESET_EXPECT = {RESET_FX.serial: {"tag.r1": 1111}, RESET_MB.serial: {"tag.v1": 2222}}


def start_mute_and_reset(sb):
    return {
        MUTE_FX.serial: faulty_plc(sb, 20301, "ferrox", "mute", {"100": 1, "101": 2}),
        MUTE_MB.serial: faulty_plc(sb, 1503, "modbus", "mute", {"0": 1, "1": 2}),
        RESET_FX.serial: faulty_plc(sb, 20302, "ferrox", "reset",
                                    {"100": 1111, "101": 3333, "102": 4444}, reset_addr=101),
        RESET_MB.serial: faulty_plc(sb, 1504, "modbus", "reset",
                                    {"0": 2222, "1": 5555, "2": 6666}, reset_addr=1),
    }


def check_mute_and_reset(sb, cloud, logs, start, end):
    for plc in (MUTE_FX, MUTE_MB):
        assert cloud.telemetry(plc) == []
        print("%s: waits per request %.2f..%.2f s over %d connections" % (
            plc.name, *assert_mute_bounded(events(sb, logs[plc.serial]), len(plc.tags),
                                           plc.device["timeout"], end)))
    for plc in (RESET_FX, RESET_MB):
        msgs = [m for m in cloud.telemetry(plc) if start <= m[0] <= end]
        # The value read before the reset is published; the cut reply gives nothing.
        for _, _, doc in msgs:
            assert doc["values"] == RESET_EXPECT[plc.serial], doc
        arrivals = [t for t, _, _ in msgs]
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        assert len(arrivals) >= 3 and max(gaps) <= GAP_MAX_S, (plc.name, gaps)
        print("%s: %d resets, telemetry gaps up to %.2f s" % (
            plc.name, assert_reset_bounded(events(sb, logs[plc.serial]), end), max(gaps)))


def test_silent_and_resetting_plcs_cost_only_their_time_outs(sandbox):
    sb = sandbox
    plcs = [HEALTHY_FX, HEALTHY_MB, MUTE_FX, MUTE_MB, RESET_FX, RESET_MB]
    write_configuration(sb, plcs)
    start_daemons(sb)
    start_healthy(sb)
    logs = start_mute_and_reset(sb)
    cloud = Cloud(sb, shadow_desired(*[(p, PERIOD_S, 0) for p in plcs]))
    gw = start_gateway(sb)
    cloud.wait_telemetry(HEALTHY_FX, 1, 30)
    cloud.wait_telemetry(HEALTHY_MB, 1, 30)
    start = time.time()
    time.sleep(24)
    end = time.time()
    assert gw.poll() is None
    assert_healthy_kept_their_period(cloud, start, end)
    check_mute_and_reset(sb, cloud, logs, start, end)


# ---- PLCs down for minutes -----------------------------------------------------------------

DOWN_S = 130
BLACKHOLE_IP = "10.77.0.2"
REFUSED_FX = tcp_plc("crusher", "SN-DOWN1", "fx200", 20303, [ftag("c1", 100)])
DROPPED_FX = tcp_plc("conveyor", "SN-DOWN2", "fx200", 20304, [ftag("d1", 100)],
                     ip=BLACKHOLE_IP)
BACK_VALUES = {"MI:100": 777}


def blackhole(sb):
    """An address on a link where every packet vanishes without an answer: the frames go out
    on one end of a veth pair and reach the other end, which owns no such address and does
    not forward, so the PLC neither answers nor refuses."""
    def ip(*argv):
        r = sb.run(["ip", *argv], timeout=10)
        assert r.returncode == 0, (argv, r.stderr)
        return r.stdout
    ip("link", "add", "plcnet0", "type", "veth", "peer", "name", "plcnet1")
    ip("link", "set", "plcnet0", "up")
    ip("link", "set", "plcnet1", "up")
    ip("addr", "add", "10.77.0.1/24", "dev", "plcnet0")
    mac = ip("-j", "link", "show", "plcnet1")
    mac = json.loads(mac)[0]["address"]
    ip("neigh", "replace", BLACKHOLE_IP, "lladdr", mac, "dev", "plcnet0", "nud", "permanent")
    return lambda: ip("addr", "add", BLACKHOLE_IP + "/32", "dev", "plcnet1")


def failed_connects(sb):
    """The sandbox's count of TCP connects that failed (refused or never answered)."""
    text = sb.run(["cat", "/proc/net/snmp"], timeout=10).stdout
    lines = [line.split() for line in text.splitlines() if line.startswith("Tcp:")]
    return int(lines[1][lines[0].index("AttemptFails")])


def probe_silence(sb):
    """A connect to the dropped address neither succeeds nor fails within 3 s."""
    code = ("import socket\ns = socket.socket()\ns.settimeout(3)\n"
            "try:\n    s.connect(('%s', 20304))\n    print('connected')\n"
            "except socket.timeout:\n    print('silent')\n"
            "except OSError as e:\n    print('refused', e)\n" % BLACKHOLE_IP)
    return sb.run([PY, "-c", code], timeout=10).stdout.strip()


@pytest.mark.slow(seconds=160)
def test_plcs_down_for_minutes_are_retried_and_read_again_when_back(sandbox):
    sb = sandbox
    restore = blackhole(sb)
    assert probe_silence(sb) == "silent"
    plcs = [HEALTHY_FX, HEALTHY_MB, REFUSED_FX, DROPPED_FX, MUTE_FX, RESET_MB]
    write_configuration(sb, plcs)
    start_daemons(sb)
    start_healthy(sb)
    logs = start_mute_and_reset(sb)
    # The dropped PLC's simulator listens already; only its address cannot be reached.
    sb.write("/tmp/back.json", json.dumps({"values": BACK_VALUES}))
    sb.spawn([PY, FERROX_PLC, "--tcp", "0.0.0.0:20304", "--state", "/tmp/back.json"])
    wait_port(sb, 20304)
    cloud = Cloud(sb, shadow_desired(*[(p, PERIOD_S, 0) for p in plcs]))
    gw = start_gateway(sb)
    cloud.wait_telemetry(HEALTHY_FX, 1, 30)
    cloud.wait_telemetry(HEALTHY_MB, 1, 30)
    start = time.time()
    fails_before = failed_connects(sb)
    while time.time() < start + DOWN_S:  # bounded by DOWN_S
        assert gw.poll() is None
        time.sleep(1)
    assert cloud.telemetry(REFUSED_FX) == [] and cloud.telemetry(DROPPED_FX) == []
    # Every 5 s a refused connect, and now and then one to the dropped address that the
    # kernel gave up on: the gateway kept trying all along (every other connect succeeds).
    fails = failed_connects(sb) - fails_before
    assert DOWN_S / 5 * 0.8 <= fails <= DOWN_S / 5 + 4, fails
    back = time.time()
    ferrox_tcp_plc(sb, 20303, {"values": BACK_VALUES}, name="refused")
    restore()
    # Refused connects are retried every 5 s: the PLC is read within a retry and a cycle.
    first = cloud.wait_telemetry(REFUSED_FX, 1, 5 + GAP_MAX_S + TIMEOUT_SLACK_S)[0]
    # A connect to a silent address waits out the kernel's SYN retries (doubling pauses of
    # up to 64 s at the default of 6 retries) before the next attempt: allow for one pause.
    dropped = cloud.wait_telemetry(DROPPED_FX, 1, 64 + 5 + GAP_MAX_S + 2 * TIMEOUT_SLACK_S)[0]
    end = time.time() + 3 * GAP_MAX_S
    cloud.wait_telemetry(DROPPED_FX, 3, 3 * GAP_MAX_S + 2, since=dropped[0])
    cloud.wait_telemetry(REFUSED_FX, 3, 3 * GAP_MAX_S + 2, since=first[0])
    time.sleep(max(0.0, end - time.time()))
    end = time.time()
    assert gw.poll() is None
    for plc in (REFUSED_FX, DROPPED_FX):
        msgs = cloud.telemetry(plc)
        key = "tag." + plc.tags[0]["tag_id"]
        assert all(doc["values"] == {key: BACK_VALUES["MI:100"]} for _, _, doc in msgs), msgs
        arrivals = [t for t, _, _ in msgs]
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        assert max(gaps) <= GAP_MAX_S, (plc.name, gaps)
    assert_healthy_kept_their_period(cloud, start, end)
    plc_mute, plc_reset = MUTE_FX, RESET_MB
    assert_mute_bounded(events(sb, logs[plc_mute.serial]), len(plc_mute.tags),
                        plc_mute.device["timeout"], end)
    assert_reset_bounded(events(sb, logs[plc_reset.serial]), end)
    print("back at +%.1f s after %d failed connects: refused PLC read after %.1f s, dropped "
          "PLC after %.1f s" % (back - start, fails, first[0] - back, dropped[0] - back))


if __name__ == "__main__":
    sys.exit(faulty_plc_main(sys.argv[1:]))
