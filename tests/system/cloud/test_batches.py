"""Batches (batch_s): the cycles of all PLCs in one message on v1/device/<device>/batch, in
the order made, each payload unchanged; a GET_DATA answer at once on its own topic; an
outage and a kill lose nothing."""

import json
import time

import pytest

from conftest import DEVICE, plc

BATCH = f"v1/device/{DEVICE}/batch"


def cycles_in(messages):
    out = []
    for m in messages:
        doc = json.loads(m.payload)
        assert doc["device"] == DEVICE
        out += [(c["serial"], json.dumps(c["payload"], separators=(",", ":")))
                for c in doc["cycles"]]
    return out


def payload(serial, k):
    return json.dumps({"ts": str(1797607711000 + k), "values": {"tag.n": k}},
                      separators=(",", ":"))


def test_cycles_of_all_plcs_go_in_one_message_in_the_order_made(cloud):
    shadow = cloud.start_shadow(record=[BATCH, f"v1/device/{DEVICE}/asset/S1/tag"])
    h = cloud.harness([plc("S1"), plc("S2")], batch_s=3)
    assert h.wait_shadow()
    mark = shadow.mark()
    sent = []
    for k in range(6):
        serial = "S1" if k % 2 == 0 else "S2"
        h.send(k % 2, payload(serial, k))
        sent.append((serial, payload(serial, k)))
    first = shadow.wait_message(lambda m: m.topic == BATCH, timeout=10, start=mark)
    time.sleep(0.5)
    batches = shadow.messages(BATCH, start=mark)
    assert len(batches) == 1, [m.payload for m in batches]
    assert cycles_in(batches) == sent
    assert first.qos == 1
    assert not shadow.messages(f"v1/device/{DEVICE}/asset/S1/tag", start=mark)
    h.wait_store_empty(0)
    h.wait_store_empty(1)


def test_batch_kb_splits_and_nothing_is_lost_across_an_outage_and_a_kill(cloud):
    shadow = cloud.start_shadow(record=[BATCH])
    spool = "/tmp/spool"
    link = dict(batch_s=2, batch_kb=1, spool_dir=spool)
    h = cloud.harness([plc("S1"), plc("S2")], **link)
    assert h.wait_shadow()
    sent = []
    k = 0

    def make(n):
        nonlocal k
        for _ in range(n):
            serial = "S1" if k % 2 == 0 else "S2"
            h.send(k % 2, payload(serial, k))
            sent.append((serial, payload(serial, k)))
            k += 1

    make(30)  # about 1.9 kB: more than one batch of 1 kB
    cloud.broker.stop()
    make(20)
    time.sleep(1)
    h.proc.kill()
    h.proc.wait(5)
    cloud.broker.start()
    shadow.wait_connected(2)
    h2 = cloud.harness([plc("S1"), plc("S2")], **link)
    assert h2.wait_shadow()
    h2.wait_store_empty(0, timeout=30)
    h2.wait_store_empty(1, timeout=30)
    time.sleep(1)
    got = cycles_in(shadow.messages(BATCH))
    assert all(len(m.payload) <= 1024 for m in shadow.messages(BATCH))
    # Every cycle arrived (copies of unconfirmed batches may come twice), in order per PLC.
    assert set(got) == set(sent), sorted(set(sent) - set(got))
    for serial in ("S1", "S2"):
        mine = [p for s, p in got if s == serial]
        firsts = list(dict.fromkeys(mine))
        assert firsts == [p for s, p in sent if s == serial]


def decode(raw):
    """A batch message as the cloud decodes it: by its first byte."""
    if raw[:1] == b"{":
        return raw.decode()
    if raw[:1] == b"d":
        import zlib
        return zlib.decompress(raw[1:], -15).decode()
    if raw[:1] == b"z":
        try:
            import zstandard
            return zstandard.ZstdDecompressor().decompress(raw[1:]).decode()
        except ImportError:  # the zstd tool instead
            import subprocess
            return subprocess.run(["zstd", "-dc"], input=raw[1:], capture_output=True,
                                  check=True).stdout.decode()
    raise AssertionError(raw[:8])


@pytest.mark.parametrize("method,first", [("none", b"{"), ("deflate", b"d"), ("zstd", b"z")])
def test_compressed_batches_decode_to_the_batch(cloud, method, first):
    shadow = cloud.start_shadow(record=[BATCH])
    h = cloud.harness([plc("S1"), plc("S2")], batch_s=2, compress=method)
    assert h.wait_shadow()
    mark = shadow.mark()
    sent = []
    for k in range(12):
        serial = "S1" if k % 2 == 0 else "S2"
        h.send(k % 2, payload(serial, k))
        sent.append((serial, payload(serial, k)))
    h.wait_store_empty(0)
    h.wait_store_empty(1)
    raws = shadow.raw_messages(BATCH, start=mark)
    assert raws and all(r[:1] == first for r in raws)
    got = []
    for r in raws:
        doc = json.loads(decode(r))
        got += [(c["serial"], json.dumps(c["payload"], separators=(",", ":")))
                for c in doc["cycles"]]
    assert got == sent
    if method != "none":
        assert sum(map(len, raws)) * 2 < sum(len(p) for _, p in sent)


def test_get_data_answer_goes_at_once_on_the_telemetry_topic_not_in_a_batch(cloud):
    tag = f"v1/device/{DEVICE}/asset/S1/tag"
    shadow = cloud.start_shadow(record=[BATCH, tag])
    h = cloud.harness([plc("S1"), plc("S2")], batch_s=30)
    assert h.wait_shadow()
    mark = shadow.mark()
    h.send(1, payload("S2", 1))  # an ordinary cycle: waits for its batch, 30 s away
    time.sleep(1)
    # (the gateway's own shadow reports may come meanwhile, slowly under an emulator)
    assert not [m for m in shadow.messages(start=mark) if m.topic in (BATCH, tag)]
    shadow.publish(f"v1/device/{DEVICE}/toasset/S1/tag",
                   json.dumps({"values": {"$sys$.opcode": "GET_DATA"}}))
    h.wait_state(lambda s: s["plcs"][0]["getdata_requested"] == 1)
    asked = time.monotonic()
    h.send(0, payload("S1", 2))  # made while the GET_DATA is served: its answer
    answer = shadow.wait_message(lambda m: m.topic == tag, timeout=5, start=mark)
    assert time.monotonic() - asked < 3
    assert answer.payload == payload("S1", 2)
    time.sleep(0.5)
    # The cycle made before it went first, as a batch of its own; the answer in none.
    batches = shadow.messages(BATCH, start=mark)
    assert [m.topic for m in shadow.messages(start=mark) if m.topic in (BATCH, tag)] == [BATCH, tag]
    assert cycles_in(batches) == [("S2", payload("S2", 1))]
    assert len(shadow.messages(tag, start=mark)) == 1
