"""The broker connection's bytes, counted from the socket: they cover what was published,
survive a stop and a start (saved in counter_dir), and a budget passed is said once and
shows in the shadow."""

import json
import os
import time

import pytest

from conftest import DEVICE, plc
from testbed.sandbox import EMULATOR

COUNTS = "/tmp/counts"
PAYLOAD = json.dumps({"values": {"tag.%d" % i: i * 1.5 for i in range(120)}})
# The count is the kernel's (TCP_INFO), which qemu-user hands a program it runs cut to an
# int, as it does every TCP option: nothing is counted under the emulator.
counted_by_the_kernel = pytest.mark.skipif(
    bool(os.environ.get(EMULATOR, "").strip()),
    reason="qemu-user passes TCP_INFO back as one int: no byte counts under the emulator")


def published(h, n):
    for _ in range(n):
        h.send(0, PAYLOAD)
    h.wait_store_empty(0)


def bytes_of(h):
    return h.state()["bytes"]


@counted_by_the_kernel
def test_bytes_cover_what_was_sent_and_survive_a_restart(cloud):
    cloud.start_shadow()
    h = cloud.harness([plc("S1")], counter_dir=COUNTS)
    assert h.wait_shadow()
    start = bytes_of(h)
    published(h, 20)
    # The socket's count is read at each loop pass: give the last PUBACKs one.
    after = h.wait_until(lambda: (lambda b: b if b["sent"] >= start["sent"] + 20 * len(PAYLOAD)
                                  else None)(bytes_of(h)), 10, "bytes counted")
    sent = after["sent"] - start["sent"]
    # Each message is a PUBLISH (a few bytes of header and the topic) in a TLS record.
    assert 20 * len(PAYLOAD) <= sent <= 20 * (len(PAYLOAD) + 200), sent
    assert after["month"] > after["sent"] + after["received"], "headers are estimated on top"
    assert after["today"] == after["month"]
    assert h.command("stop")["goodbye"] is True
    saved = cloud.sb.read(COUNTS + "/link_bytes")
    assert saved.startswith("ferrox-link-bytes 1 ") and saved.endswith("\n")

    h2 = cloud.harness([plc("S1")], counter_dir=COUNTS)
    assert h2.wait_shadow()
    again = bytes_of(h2)
    assert again["month"] >= after["month"], (again, after)
    assert again["sent"] >= after["sent"]


def test_damaged_count_file_starts_from_zero_and_says_so(cloud):
    cloud.sb.run(["mkdir", "-p", "-m", "700", COUNTS], timeout=5)
    cloud.sb.write(COUNTS + "/link_bytes", "ferrox-link-bytes 1 garbage\n")
    cloud.start_shadow()
    h = cloud.harness([plc("S1")], counter_dir=COUNTS)
    assert h.wait_shadow()
    cloud.sb.wait_syslog(f"FERROX: byte count file {COUNTS}/link_bytes is damaged, "
                         "counting from zero", timeout=5)
    assert bytes_of(h)["month"] < 100000


@counted_by_the_kernel
def test_budget_passed_is_said_once_and_reported_in_the_shadow(cloud):
    batch = f"v1/device/{DEVICE}/batch"
    shadow = cloud.start_shadow(record=[batch, f"v1/device/{DEVICE}/asset/S1/tag"])
    # 1 MB: the 80 % warning and the end come within a few hundred kB of telemetry.
    h = cloud.harness([plc("S1")], counter_dir=COUNTS, data_budget_mb=1, budget_batch_s=2)
    assert h.wait_shadow()
    big = json.dumps({"values": {"tag.%d" % i: "x" * 200 for i in range(40)}})
    deadline = time.monotonic() + 60
    while not bytes_of(h)["over_budget"]:
        assert time.monotonic() < deadline, bytes_of(h)
        for _ in range(20):
            h.send(0, big)
        h.wait_store_empty(0)
    cloud.sb.wait_syslog("FERROX: this month's data budget of 1 MB is used up", timeout=5)
    msgs = [r.msg for r in cloud.sb.syslog()]
    assert sum("80% of this month's data budget of 1 MB used" in m for m in msgs) == 1
    assert sum("data budget of 1 MB is used up" in m for m in msgs) == 1
    rep = shadow.wait_message(lambda m: m.topic == shadow.topic("update") and
                              "link.over_budget\":true" in m.payload, timeout=10)
    doc = json.loads(rep.payload)["state"]["reported"]
    assert doc["link.bytes_month"] > 1000000
    assert doc["link.batch_s"] == 2
    # Over the budget the telemetry goes in batches of budget_batch_s.
    mark = shadow.mark()
    h.send(0, PAYLOAD)
    h.send(0, PAYLOAD)
    mine = json.loads(PAYLOAD)

    def batched():
        return sum(c["payload"] == mine for m in shadow.messages(batch, start=mark)
                   for c in json.loads(m.payload)["cycles"])
    h.wait_until(lambda: batched() >= 2, 10, "the two payloads in batches")
    assert not shadow.messages(f"v1/device/{DEVICE}/asset/S1/tag", start=mark)
    # Saved with the step: a restart does not say it again.
    assert h.command("stop")["goodbye"] is True
    mark = len(cloud.sb.syslog())
    h2 = cloud.harness([plc("S1")], counter_dir=COUNTS, data_budget_mb=1)
    assert h2.wait_shadow()
    assert bytes_of(h2)["over_budget"] is True
    time.sleep(2)
    assert not any("data budget" in r.msg for r in cloud.sb.syslog()[mark:])
