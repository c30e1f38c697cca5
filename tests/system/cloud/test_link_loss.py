"""Link loss against a broker the test stops and restarts: the telemetry store (bounded by
bytes, QoS 1 or 0), the connection gate's backoff, and what the link restores after a
reconnect (subscriptions, the shadow state)."""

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


LOST = "FERROX: connection to the broker lost"


@pytest.fixture
def recorded(cloud):
    shadow = cloud.start_shadow(record=[TELEMETRY])
    h = cloud.harness([plc("S1")])
    assert h.wait_shadow()
    return cloud, shadow, h


def payload(i, size):
    return ("d%02d" % i).ljust(size, "x")


def stop_broker(cloud):
    mark = len(cloud.sb.syslog())
    cloud.broker.stop()
    cloud.sb.wait_syslog(LOST, timeout=10, start=mark)


# telemetry_qos, payloads made while the broker is away and their size, store_kb; then the
# payloads kept (by index) and the drop message expected
STORE_CASES = [
    pytest.param(1, 5, 100, None, range(5), None, id="qos1"),
    pytest.param(0, 5, 100, None, range(5), None, id="qos0 as before"),
    # 1 KiB holds ten 100-byte payloads: the 20 oldest go, and one message says so.
    pytest.param(1, 30, 100, 1, range(20, 30),
                 "FERROX: telemetry store of PLC [S1] was full, 20 oldest payloads dropped",
                 id="store_kb bound"),
]


@pytest.mark.parametrize("qos,made,size,store_kb,kept,dropped", STORE_CASES)
def test_store_over_an_outage(cloud, qos, made, size, store_kb, kept, dropped):
    shadow = cloud.start_shadow(record=[TELEMETRY])
    link = {"telemetry_qos": qos, **({"store_kb": store_kb} if store_kb else {})}
    h = cloud.harness([plc("S1")], **link)
    assert h.wait_shadow()
    h.send(0, "live")
    shadow.wait_message(lambda m: m.topic == TELEMETRY and m.payload == "live", timeout=10)
    h.wait_store_empty(0, timeout=10)
    stop_broker(cloud)
    for i in range(made):
        store = h.send(0, payload(i, size))
    stored = [payload(i, size) for i in kept]
    assert store == stored
    before = acked_count(cloud.sb)
    cloud.broker.start()
    shadow.wait_connected(2)
    wait_relinked(cloud, before)
    h.send(0, "back")
    shadow.wait_message(lambda m: m.topic == TELEMETRY and m.payload == "back", timeout=10)
    h.wait_store_empty(0, timeout=10)
    got = [m.payload for m in shadow.messages(TELEMETRY)]
    assert got == ["live"] + stored + ["back"]
    assert all(m.qos == qos and not m.retain for m in shadow.messages(TELEMETRY))
    drops = [r.msg for r in cloud.sb.syslog() if "oldest payloads dropped" in r.msg]
    assert drops == ([dropped] if dropped else [])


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
end, seen = time.time() + %d, []
while time.time() < end:
    try:
        c, _ = s.accept()
        seen.append(time.time())
        c.close()
    except OSError:
        pass
print(" ".join("%%.3f" %% t for t in seen), flush=True)
"""
WINDOW_S = 20


def test_reconnects_back_off_while_the_broker_is_away(recorded):
    cloud, shadow, h = recorded
    shadow.proc.terminate()
    shadow.proc.wait(5)
    h.command("pump 0 50 400")  # telemetry keeps coming: it must not bring attempts forward
    cloud.broker.stop()
    # A plain listener in the broker's place counts the link's connection attempts.
    counter = cloud.sb.spawn(["/usr/bin/python3", "-c", COUNT_CONNECTS % WINDOW_S],
                             stdout=subprocess.PIPE, text=True)
    out, _ = counter.communicate(timeout=WINDOW_S + 10)
    times = [float(x) for x in out.split()]
    gaps = [b - a for a, b in zip(times, times[1:])]
    # Waits of 1.5 s + random(0, 2 s x 2^k): four to six attempts in 20 s on average. The
    # old fixed pause of 1 to 1.25 s made 16 to 20.
    assert 2 <= len(times) <= 8, times
    assert min(gaps) >= 1.4, gaps
