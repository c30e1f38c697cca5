"""Link loss against a broker the test stops and restarts: the unsent-data store, and what
the link restores after a reconnect (subscriptions, the shadow state)."""

import json
import subprocess
import time

import pytest

from conftest import DEVICE, plc

TELEMETRY = f"v1/device/{DEVICE}/asset/S1/tag"
ACKED = "FERROX: subscribtion to all topics acknowleged"


def acked_count(sb):
    return sum(ACKED in r.msg for r in sb.syslog())


def wait_relinked(cloud, before, timeout=40.0):
    """Waits until the link has subscribed again after a reconnect and the emulator is back."""
    deadline = time.monotonic() + timeout
    while acked_count(cloud.sb) <= before:
        assert time.monotonic() < deadline, "the link never subscribed again"
        time.sleep(0.1)


@pytest.fixture
def recorded(cloud):
    shadow = cloud.start_shadow(record=[TELEMETRY])
    h = cloud.harness([plc("S1")])
    assert h.wait_shadow()
    return cloud, shadow, h


# payloads made while the broker is away, the slots afterwards (first ones; the rest empty)
STORE_CASES = [
    (5, ["d0", "d1", "d2", "d3", "d4"]),
    (33, ["d%d" % i for i in range(1, 33)]),   # the 33rd drops slot 0
]


@pytest.mark.parametrize("made,stored", STORE_CASES)
def test_store_over_an_outage(recorded, made, stored):
    cloud, shadow, h = recorded
    assert h.send(0, "live") == [None] * 32
    shadow.wait_message(lambda m: m.topic == TELEMETRY and m.payload == "live", timeout=10)
    cloud.broker.stop()
    for i in range(made):
        slots = h.send(0, "d%d" % i)
    assert slots == stored + [None] * (32 - len(stored))
    before = acked_count(cloud.sb)
    cloud.broker.start()
    shadow.wait_connected(2)
    wait_relinked(cloud, before)
    assert h.send(0, "back") == [None] * 32
    shadow.wait_message(lambda m: m.topic == TELEMETRY and m.payload == "back", timeout=10)
    h.send(0, "after")
    shadow.wait_message(lambda m: m.topic == TELEMETRY and m.payload == "after", timeout=10)
    got = [m.payload for m in shadow.messages(TELEMETRY)]
    assert got == ["live"] + stored + ["back", "after"]
    assert all(m.qos == 0 and not m.retain for m in shadow.messages(TELEMETRY))


@pytest.mark.parametrize("who", ["mqtt thread", "publishing poller"])
def test_after_restart_deltas_writes_and_missed_periods_are_acted_on(recorded, who):
    cloud, shadow, h = recorded
    cloud.broker.stop()
    # A period changed while the router was away: no delta reaches it, the get must.
    shadow.set_mode("accept", {"asset.S1.tag.publish.interval.sec": 45})
    if who == "publishing poller":
        h.command("pump 0 200 400")
    else:
        time.sleep(1.5)
    before = acked_count(cloud.sb)
    cloud.broker.start()
    shadow.wait_connected(2)
    wait_relinked(cloud, before)
    h.wait_state(lambda s: s["plcs"][0]["tags_period"] == 45, timeout=10)
    shadow.delta({"asset.S1.alert.publish.interval.sec": 9})
    h.wait_state(lambda s: s["plcs"][0]["alarms_period"] == 9, timeout=10)
    shadow.publish(f"v1/device/{DEVICE}/toasset/S1/tag",
                   json.dumps({"values": {"$sys$.opcode": "GET_DATA"}}))
    h.wait_state(lambda s: s["plcs"][0]["getdata_requested"] == 1, timeout=10)
    if who == "publishing poller":
        pumped = [json.loads(m.payload)["pump"] for m in shadow.messages(TELEMETRY)]
        assert pumped and pumped == sorted(set(pumped))  # in order, none twice


COUNT_CONNECTS = """
import socket, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8883))
s.listen(50)
s.settimeout(0.2)
end, seen = time.time() + 8, []
while time.time() < end:
    try:
        c, _ = s.accept()
        seen.append(time.time())
        c.close()
    except OSError:
        pass
print(" ".join("%.3f" % t for t in seen), flush=True)
"""


def test_reconnects_are_throttled_while_the_broker_is_away(recorded):
    cloud, shadow, h = recorded
    shadow.proc.terminate()
    shadow.proc.wait(5)
    h.command("pump 0 50 400")  # every failed publish would like a reconnect
    cloud.broker.stop()
    # A plain listener in the broker's place counts the link's connection attempts.
    counter = cloud.sb.spawn(["/usr/bin/python3", "-c", COUNT_CONNECTS],
                             stdout=subprocess.PIPE, text=True)
    out, _ = counter.communicate(timeout=20)
    times = [float(x) for x in out.split()]
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert 1 <= len(times) <= 9, times
    assert min(gaps, default=1.0) >= 0.9, gaps
