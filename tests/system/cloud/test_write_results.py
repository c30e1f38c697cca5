"""The answer to each cloud write on the asset's tag/result topic (general_settings
write_results 1), for every way a write ends; the write topic's subscription at QoS 1."""

import json
import time

import pytest

from conftest import DEVICE, plc
from test_tag_writes import (MODBUS_SIM, MODBUS_TAGS, PY, RAW_LISTENER, SERIAL, WAIT_TCP,
                             start_sim, wait_log)

RESULTS = f"v1/device/{DEVICE}/asset/S1/tag/result"
WRITES = f"v1/device/{DEVICE}/toasset/S1/tag"
# A register the simulator does not serve: it answers with exception 02 (illegal address).
FAR = {"id": "far", "access": "RW", "write_function": 6, "address": 2000,
       "data_format": "16bit_int_hi_first"}


def request(shadow, values, **extra):
    shadow.publish(WRITES, json.dumps({"values": values, **extra}))


def results(shadow, count, timeout=20.0, start=0):
    """The first `count` results after event `start`, as parsed documents."""
    deadline = time.monotonic() + timeout
    while True:
        got = [json.loads(m.payload) for m in shadow.messages(RESULTS, start)]
        if len(got) >= count:
            return got
        if time.monotonic() >= deadline:
            raise TimeoutError(f"{len(got)} of {count} results after {timeout}s: {got}")
        time.sleep(0.05)


@pytest.mark.parametrize("line", ["tcp", "rtu"])
def test_modbus_results_ok_out_of_range_and_exception(cloud, line):
    shadow = cloud.start_shadow(record=[RESULTS])
    if line == "tcp":
        start_sim(cloud.sb, [MODBUS_SIM, "--tcp", "127.0.0.1:1502"], tcp_port=1502)
        conf = plc("S1", model="modbus_slave", port=1502, tags=MODBUS_TAGS + [FAR])
    else:
        cloud.sb.pty_pair("/dev/rs485", "/tmp/plc485")
        start_sim(cloud.sb, [MODBUS_SIM, "--rtu", "/tmp/plc485", "--baud", "9600"])
        conf = plc("S1", model="modbus_slave", poll_retry=2, tags=MODBUS_TAGS + [FAR],
                   **SERIAL)
    h = cloud.harness([conf], write_results=1)
    assert h.wait_shadow()
    if line == "rtu":
        assert h.command("open_serial 0")["serial_fd"] > 0
    request(shadow, {"tag.hr1": "1000"}, id="w\"1/\u00e9")
    request(shadow, {"tag.hr1": 70000}, id=17)
    request(shadow, {"tag.hr1": "abc"})
    request(shadow, {"tag.far": 5}, id="w3")
    # The refusals are answered at once, the writes when done: matched by value.
    got = results(shadow, 4)
    by_value = {json.dumps(r["value"]): r for r in got}
    assert by_value['"1000"'] == {"tag": "tag.hr1", "value": "1000", "result": "ok",
                                  "id": "w\"1/\u00e9"}
    assert by_value["70000"] == {"tag": "tag.hr1", "value": 70000,
                                 "result": "refused: out of range", "id": 17}
    assert by_value['"abc"'] == {"tag": "tag.hr1", "value": "abc",
                                 "result": "refused: bad value"}
    assert by_value["5"] == {"tag": "tag.far", "value": 5, "result": "exception 02", "id": "w3"}
    # Published at QoS 1, and counted as the broker confirmed them.
    assert {m.qos for m in shadow.messages(RESULTS)} == {1}
    sets = [(r["table"], r["addr"], r["values"]) for r in
            wait_log(cloud.sb, lambda r: r["op"] == "set")]
    assert sets == [("hr", 1, [1000])]


def test_a_silent_plc_gives_no_reply(cloud):
    shadow = cloud.start_shadow(record=[RESULTS])
    cloud.sb.spawn([PY, "-c", RAW_LISTENER, "1502", "/tmp/raw.log"])
    assert cloud.sb.run([PY, "-c", WAIT_TCP, "1502"], timeout=20).returncode == 0
    h = cloud.harness([plc("S1", model="modbus_slave", port=1502, tags=MODBUS_TAGS)],
                      write_results=1)
    assert h.wait_shadow()
    request(shadow, {"tag.hr1": 7}, id="silent")
    assert results(shadow, 1) == [
        {"tag": "tag.hr1", "value": 7, "result": "no reply", "id": "silent"}]


def test_a_full_queue_answers_queue_full(cloud):
    shadow = cloud.start_shadow(record=[RESULTS])
    # Nobody listens on the PLC's port: its first write waits for a connection for ever,
    # and holds up the writes behind it.
    h = cloud.harness([plc("S1", model="modbus_slave", port=20999, tags=MODBUS_TAGS)],
                      write_results=1)
    assert h.wait_shadow()
    for i in range(70):
        request(shadow, {"tag.hr1": i}, id=i)
    got = results(shadow, 5)
    time.sleep(1.0)  # nothing more comes: the rest wait in the queue
    got = results(shadow, 0)
    assert all(r["result"] == "queue full" for r in got), got
    # One write is with the writer and 64 wait (the queue's limit): the rest are dropped.
    ids = sorted(r["id"] for r in got)
    assert len(ids) in (5, 6) and ids == list(range(70 - len(ids), 70)), ids


def test_results_are_off_by_default_and_the_write_topic_is_qos_1(cloud):
    shadow = cloud.start_shadow(record=[RESULTS])
    start_sim(cloud.sb, [MODBUS_SIM, "--tcp", "127.0.0.1:1502"], tcp_port=1502)
    h = cloud.harness([plc("S1", model="modbus_slave", port=1502, tags=MODBUS_TAGS)])
    assert h.wait_shadow()
    cloud.broker.wait_log(f"\t{WRITES} (QoS 1)")
    request(shadow, {"tag.hr1": 9}, id=1)
    wait_log(cloud.sb, lambda r: r["op"] == "set")
    time.sleep(1.0)
    assert shadow.messages(RESULTS) == []
