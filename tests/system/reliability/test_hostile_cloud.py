"""Hostile cloud input against the real ferrox_master: malformed, oversized, deeply nested
and wrongly typed documents on the write and shadow topics. The daemon keeps running, no
PLC gets a write nobody asked for (RO, unknown and other PLCs' tags never), and after every
bad message a valid delta, GET_DATA and write are still acted on."""

import json
import time

import pytest

from testbed.plant import (ferrox_tcp_plc, modbus_plc, plc_log, shadow_desired,
                                start_daemons, start_gateway, wait_for, write_configuration)

QUIET_PERIOD_S = 3600  # no scheduled cycles during the test: only GET_DATA makes one
KIB = 1024
DEEP = 10000


def doc(obj):
    return json.dumps(obj).encode()


def deep_object(inner):
    return b'{"a":' * DEEP + inner + b"}" * DEEP


# Bad documents that are no request of any kind, for every topic.
MALFORMED = [
    ("not json", b"this is not json"),
    ("truncated", b'{"values":{"tag.w":12'),
    ("only a brace", b"{"),
    ("empty object", b"{}"),
    ("root array", b'[{"values":{"tag.w":5}}]'),
    ("root string", b'"values"'),
    ("deeply nested object", deep_object(b"1")),
    ("deeply nested array", b"[" * DEEP + b"]" * DEEP),
    ("truncated 256 KiB", b'{"values":{"tag.ro":"' + b"x" * (256 * KIB)),
    ("1 MiB of garbage", bytes(range(256)) * (4 * KIB)),
    ("non-UTF-8 bytes", b'{"values":{"tag.\xff\xfe":5,"tag.ro":"\xc3\x28"},"\xc0":1}'),
    ("control bytes", b'{"values":\x01\x02{"tag.w":5}}'),
]

# On a PLC's write topic: (name, PLC the topic is of, payload, writes expected on the FX PLC).
WRITE_CASES = [(name, "fx", payload, []) for name, payload in MALFORMED] + [
    ("empty payload", "fx", b"", []),
    ("values a text", "fx", doc({"values": "tag.w"}), []),
    ("values an array", "fx", doc({"values": [{"tag.w": 5}]}), []),
    ("values null", "fx", doc({"values": None}), []),
    ("values a number", "fx", doc({"values": 5}), []),
    ("values nested too deep", "fx", b'{"values":' + deep_object(b'{"tag.w":5}') + b"}", []),
    ("unknown tag", "fx", doc({"values": {"tag.nope": 5, "tag.": 5, "tag.W": 5}}), []),
    ("RO tag", "fx", doc({"values": {"tag.ro": 5}}), []),
    ("RO Modbus tag", "mb", doc({"values": {"tag.hro": 5}}), []),
    ("another PLC's tag", "fx", doc({"values": {"tag.hr": 5}}), []),
    ("tag name without prefix", "fx", doc({"values": {"w": 5}}), []),
    ("tag outside values", "fx", doc({"tag.w": 5, "values": {}}), []),
    ("null for a writable tag", "fx", doc({"values": {"tag.w": None}}), []),
    ("wrong types for RO and unknown tags", "fx",
     doc({"values": {"tag.ro": [1, 2], "tag.nope": {"a": 1}, "tag.hr": True}}), []),
    ("huge numbers for RO and unknown tags", "fx",
     b'{"values":{"tag.ro":1e400,"tag.nope":123456789012345678901234567890}}', []),
    ("opcode an object", "fx", doc({"values": {"$sys$.opcode": {"op": "GET_DATA"}}}), []),
    ("valid and invalid entries", "fx",
     doc({"values": {"tag.ro": 1, "tag.nope": 2, "tag.w": 77, "tag.hr": 3, "tag.hro": 4}}),
     [(100, 77)]),
    # The parser keeps the last of duplicate members: one write, not two.
    ("duplicate keys", "fx", b'{"values":{"tag.w":5,"tag.w":6}}', [(100, 6)]),
    ("valid 1 MiB request", "fx",
     doc({"values": {"pad": "x" * (1024 * KIB), "tag.w": 88}}), [(100, 88)]),
    ("oversized value for the writable tag's neighbour", "fx",
     doc({"values": {"tag.ro": "9" * (256 * KIB), "tag.w": 89}}), [(100, 89)]),
]


def tag_key(serial):
    return "asset.%s.tag.publish.interval.sec" % serial


def alert_key(serial):
    return "asset.%s.alert.publish.interval.sec" % serial


def period_doc(root, serial, tags, alerts=None):
    state = {tag_key(serial): tags}
    if alerts is not None:
        state[alert_key(serial)] = alerts
    body = {"state": state} if root == "delta" else {"state": {"desired": state}}
    return body


# Shadow documents: one PLC's periods with wrong types and odd values.
def shadow_cases(root, serial):
    raw_key = tag_key(serial).encode()
    shaped = {
        "state a text": {"state": "x"},
        "state an array": {"state": [1, 2]},
        "state null": {"state": None},
        "desired a text": {"state": {"desired": "x"}},
        "period a text": period_doc(root, serial, "abc", "7"),
        "period an array": period_doc(root, serial, [5], [6]),
        "period an object": period_doc(root, serial, {"v": 5}, {"v": 6}),
        "period null": period_doc(root, serial, None, None),
        "period true": period_doc(root, serial, True, False),
        "negative periods": period_doc(root, serial, -5, -7),
        "huge periods": period_doc(root, serial, 10 ** 30, -10 ** 30),
        "fractional period": period_doc(root, serial, 2.5, 1e-300),
        "unknown asset": {"state": {"asset.NOPE.tag.publish.interval.sec": 5,
                                    "desired": {"asset.NOPE.tag.publish.interval.sec": 5}}},
        "256 KiB member": {"state": {"pad": "x" * (256 * KIB)}},
        "1 MiB member": {"state": {"desired": {"pad": "x" * (1024 * KIB)}}},
    }
    cases = [(name, payload) for name, payload in MALFORMED]
    cases += [(name, doc(body)) for name, body in shaped.items()]
    prefix = b'{"state":{"desired":{' if root == "get/accepted" else b'{"state":{'
    suffix = b"}}}" if root == "get/accepted" else b"}}"
    cases += [
        ("empty payload", b""),
        ("duplicate keys", prefix + b'"' + raw_key + b'":4,"' + raw_key + b'":"x"' + suffix),
        ("number beyond double", prefix + b'"' + raw_key + b'":1e999' + suffix),
        ("non-UTF-8 key", prefix + b'"' + raw_key + b'\xff":5' + suffix),
    ]
    return cases


class Plant:
    """FX: ferrox TCP with a writable and a read-only tag; MB: Modbus TCP, the same."""

    def __init__(self, sb, kit):
        self.sb = sb
        self.fx = kit.ferrox_tcp("press", "SN-FX", [kit.ftag("w", 3, 100),
                                                    kit.ftag("ro", 3, 101, access="RO")])
        self.mb = kit.modbus_tcp("boiler", "SN-MB", [
            kit.mtag("hr", "16bit_int_hi_first", 1),
            kit.mtag("hro", "16bit_int_hi_first", 9, write_function=0)])
        write_configuration(sb, [self.fx, self.mb])
        start_daemons(sb)
        ferrox_tcp_plc(sb, kit.FERROX_PORT, {"values": {"MI:100": 1, "MI:101": 2}}, name="fx")
        modbus_plc(sb, "127.0.0.1:%d" % kit.MODBUS_PORT,
                   {"units": {"1": {"hr": {"1": 3, "9": 4}}}}, name="mb")
        self.cloud = kit.CloudEnd(sb, shadow_desired((self.fx, QUIET_PERIOD_S, 0),
                                                     (self.mb, QUIET_PERIOD_S, 0)))
        self.shadow = self.cloud.shadow
        self.gw = start_gateway(sb)
        # The first cycle of each PLC runs at once; after it, only GET_DATA makes one.
        for p in (self.fx, self.mb):
            wait_for(lambda: self.cloud.telemetry(p), 30, "first telemetry of " + p.serial)
        self.pid = self.gw.command_pid()
        assert self.pid

    def fx_writes(self):
        return [(r["addr"], r["value"]) for r in plc_log(self.sb, "fx") if r["kind"] == "write"]

    def mb_writes(self):
        return [(r["addr"], r["values"]) for r in plc_log(self.sb, "mb") if r["op"] == "set"]

    def topic(self, which):
        if which in ("fx", "mb"):
            return getattr(self, which).write_topic
        return self.shadow.topic("update/delta" if which == "delta" else "get/accepted")

    def probe(self, n):
        """A valid delta (MB's alarms period) and a valid GET_DATA with a write (FX), then
        waits until each is acted on. Hostile shadow documents touch only MB's periods, so
        an FX cycle made after the GET_DATA can only come from it."""
        mark = self.shadow.mark()
        alerts = 1000 + n
        asked = time.time()
        self.shadow.publish(self.topic("delta"), doc(
            {"state": {self.mb.tag_key(): QUIET_PERIOD_S, self.mb.alert_key(): alerts}}), qos=1)
        self.shadow.publish(self.fx.write_topic, doc(
            {"values": {"$sys$.opcode": "GET_DATA", "tag.w": 2000 + n}}), qos=1)
        wait_for(lambda: [r for r in self.cloud.reports(mark)
                          if r.get(self.mb.alert_key()) == alerts], 20,
                 "the delta of probe %d reported" % n, lambda: self.cloud.reports(mark))
        wait_for(lambda: [d for d in self.cloud.telemetry(self.fx)
                          if int(d["ts"]) / 1000.0 >= asked], 20,
                 "the GET_DATA cycle of probe %d" % n)
        wait_for(lambda: (100, 2000 + n) in self.fx_writes(), 20,
                 "the write of probe %d" % n, self.fx_writes)


def all_cases():
    """(topic, case) pairs: the write cases, then each shadow topic's cases."""
    mb = "SN-MB"
    out = [("write", c) for c in WRITE_CASES]
    for where in ("delta", "get/accepted"):
        out += [(where, (name, where, payload, [])) for name, payload in
                shadow_cases(where, mb)]
    return out


# The daemon reads about one incoming message a second, and each case takes three (the bad
# one and two probes), so the cases run in chunks: a test each, in parallel.
CHUNK = 8


def chunks():
    cases = all_cases()
    by_topic = {}
    for where, case in cases:
        by_topic.setdefault(where, []).append(case)
    out = []
    for where, items in by_topic.items():
        for i in range(0, len(items), CHUNK):
            part = items[i:i + CHUNK]
            out.append(pytest.param(part, id="%s-%d" % (where.replace("/", "-"), i // CHUNK)))
    return out


@pytest.mark.parametrize("cases", chunks())
def test_hostile_documents_change_nothing_and_valid_ones_still_act(sandbox, plant_kit, cases):
    plant = Plant(sandbox, plant_kit)
    expected_fx = []
    for n, (name, target, payload, writes) in enumerate(cases):
        plant.shadow.publish(plant.topic(target), payload, qos=1)
        plant.probe(n)
        expected_fx += writes + [(100, 2000 + n)]
        assert plant.gw.poll() is None, "the daemon ended after %r" % name
        assert plant.fx_writes() == expected_fx, name
        assert plant.mb_writes() == [], name
    time.sleep(1.0)  # a late, unasked write would land by now
    assert plant.fx_writes() == expected_fx
    assert plant.mb_writes() == []
    assert plant.gw.command_pid() == plant.pid and plant.gw.poll() is None
    # Every state report the gateway made is a JSON document (json.loads in reports()).
    assert plant.cloud.reports()
