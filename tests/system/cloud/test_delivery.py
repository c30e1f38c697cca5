"""Confirmed delivery: telemetry that went out on a half-open link arrives after the
reconnect; the spool brings back what a killed link had stored, and a spool with a torn
or damaged tail gives what it holds intact."""

import re
import struct
import time
import zlib

import pytest

from conftest import DEVICE, plc

TELEMETRY = f"v1/device/{DEVICE}/asset/S1/tag"
LOST = "FERROX: connection to the broker lost"
SPOOL = "/tmp/spool"


def arrived(shadow):
    return [m.payload for m in shadow.messages(TELEMETRY)]


def in_order_once(got):
    """Duplicates are allowed only as repeats of what already arrived: the first arrivals in
    order and no payload twice."""
    first = []
    for p in got:
        if p not in first:
            first.append(p)
    return first


def wait_arrived(shadow, payloads, timeout):
    deadline = time.monotonic() + timeout
    while not set(payloads) <= set(arrived(shadow)):
        assert time.monotonic() < deadline, ("missing", set(payloads) - set(arrived(shadow)))
        time.sleep(0.2)


@pytest.mark.slow(seconds=50)
def test_payloads_sent_into_a_half_open_link_arrive_after_the_reconnect(relayed_cloud):
    cloud = relayed_cloud
    shadow = cloud.start_shadow(record=[TELEMETRY])
    h = cloud.harness([plc("S1")])
    assert h.wait_shadow()
    h.send(0, "live")
    wait_arrived(shadow, ["live"], 10)
    cloud.relay.set("drop")  # bytes vanish; neither end sees a close
    sent = ["h%d" % i for i in range(5)]
    for p in sent:
        h.send(0, p)
    time.sleep(3)
    # Published on the dead connection, never confirmed: still in the store.
    assert h.store(0) == sent
    assert arrived(shadow) == ["live"]
    cloud.relay.set("pass")
    mark = len(cloud.sb.syslog())
    # No PUBACK for 30 to 60 s (drawn per connection) ends the connection before the
    # keep-alive would (90 s).
    found = cloud.sb.wait_syslog("FERROX: broker confirmed no telemetry for ", timeout=75,
                                 start=mark)
    assert re.fullmatch(r"FERROX: broker confirmed no telemetry for (\d+) s, reconnecting\n?",
                        found.msg), found.msg
    assert 30 <= int(re.search(r"for (\d+) s", found.msg).group(1)) <= 61
    wait_arrived(shadow, sent, 30)
    h.wait_store_empty(0, 10)
    assert in_order_once(arrived(shadow)) == ["live"] + sent


def record(payload):
    data = payload.encode()
    return struct.pack("<II", len(data), zlib.crc32(data)) + data


TAILS = [
    pytest.param(record('{"ts":"4"}')[:7], id="torn header"),
    pytest.param(record('{"ts":"4"}')[:-3], id="torn payload"),
    pytest.param(b"\x00\x10\x00\x00garbage-garbage-garbage", id="garbage"),
    pytest.param(record('{"ts":"4"}')[:8] + b'{"ts":"5"}', id="checksum wrong"),
]


@pytest.mark.parametrize("tail", TAILS)
def test_a_spool_is_read_back_up_to_its_damaged_tail_and_sent_first(cloud, tail):
    kept = ['{"ts":"%d"}' % i for i in range(1, 4)]
    cloud.sb.mkdir(SPOOL)
    cloud.sb.write(SPOOL + "/S1.spool", b"".join(record(p) for p in kept) + tail)
    shadow = cloud.start_shadow(record=[TELEMETRY])
    h = cloud.harness([plc("S1")], spool_dir=SPOOL)
    assert h.wait_shadow()
    wait_arrived(shadow, kept, 15)
    h.send(0, "live")
    wait_arrived(shadow, ["live"], 10)
    assert arrived(shadow) == kept + ["live"]
    logs = [r.msg for r in cloud.sb.syslog() if "FERROX: spool" in r.msg]
    assert logs == ["FERROX: spool %s/S1.spool: %d bytes of a torn or damaged tail ignored"
                    % (SPOOL, len(tail)),
                    "FERROX: spool %s/S1.spool: the damaged file is kept as %s/S1.spool.bad"
                    % (SPOOL, SPOOL),
                    "FERROX: spool %s/S1.spool: 3 payloads read back, sent first" % SPOOL]
    assert cloud.sb.read_bytes(SPOOL + "/S1.spool.bad").endswith(tail)
    # All it held was confirmed: the spool is emptied, and nothing new went to flash.
    h.wait_until(lambda: cloud.sb.read(SPOOL + "/S1.spool") == "", 5, "spool emptied")


def test_kill_during_an_outage_then_restart_delivers_the_spooled_payloads(cloud):
    spool = SPOOL + "/S1.spool"
    shadow = cloud.start_shadow(record=[TELEMETRY])
    link = {"spool_dir": SPOOL}
    h = cloud.harness([plc("S1")], **link)
    assert h.wait_shadow()
    h.send(0, "live")
    wait_arrived(shadow, ["live"], 10)
    time.sleep(1.5)
    # Confirmed on its first try: never written to flash.
    assert not cloud.sb.exists(spool) or cloud.sb.read(spool) == ""
    mark = len(cloud.sb.syslog())
    cloud.broker.stop()
    cloud.sb.wait_syslog(LOST, timeout=10, start=mark)
    early = ["e%d" % i for i in range(5)]
    for p in early:
        h.send(0, p)
    # Made while the link is down: on flash at once, not after some time in memory alone.
    h.wait_until(lambda: cloud.sb.exists(spool) and all(p in cloud.sb.read(spool)
                                                        for p in early),
                 1, "the payloads made early in the outage in the spool")
    time.sleep(2)
    late = ["l%d" % i for i in range(5)]
    for p in late:
        h.send(0, p)
    h.wait_until(lambda: cloud.sb.exists(spool) and all(p in cloud.sb.read(spool)
                                                        for p in early + late),
                 1, "every stored payload in the spool")
    h.proc.kill()
    h.proc.wait(5)
    h2 = cloud.harness([plc("S1")], **link)
    time.sleep(1)
    cloud.broker.start()
    assert h2.wait_shadow()
    wait_arrived(shadow, early + late, 20)
    assert in_order_once(arrived(shadow)) == ["live"] + early + late
    assert any("FERROX: spool %s: 10 payloads read back, sent first" % spool in r.msg
               for r in cloud.sb.syslog())
    h2.wait_until(lambda: cloud.sb.read(spool) == "", 5, "spool emptied")
