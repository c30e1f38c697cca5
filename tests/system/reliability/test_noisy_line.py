"""Serial PLCs behind a noisy line: a proxy between two pty pairs flips bits, drops and
duplicates bytes in both directions. No value the PLC does not hold may ever be published,
and the gateway must keep polling."""

import json
import os
import random
import struct
import time
import tty

import pytest

from testbed.plant import (PY, REPO, Cloud, Plc, ferrox_serial_plc, modbus_plc, plc_log,
                                shadow_desired, start_daemons, start_gateway, wait_for,
                                write_configuration)
from testbed.noisy_line import Noise

NOISY_LINE = os.path.join(REPO, "testbed", "noisy_line.py")
LINE = dict(baud_rate="115200", databits="8", parity="none", stopbits="1")
ATTEMPTS = dict(timeout=1, poll_retry=2)  # three attempts per item, 100 ms reader rounds
RUN_S = 60          # noisy polling observed after both PLCs have published once
WINDOW_S = 20       # every window of this length has telemetry from each PLC
REQUEST_WINDOW_S = 5  # ... and requests reaching the PLC, whole or damaged


# ---- the proxy on its own ------------------------------------------------------------------

@pytest.mark.parametrize("flip,drop,dup", [
    (0.01, 0.0, 0.0),
    (0.0, 0.005, 0.0),
    (0.0, 0.0, 0.005),
    (0.2, 0.0, 0.0),
    (0.01, 0.005, 0.005),
])
def test_noise_damages_bytes_at_the_set_rates(flip, drop, dup):
    n = 200_000
    rng = random.Random(99)
    data = bytes(rng.randrange(256) for _ in range(n))
    noise = Noise(seed=5, flip=flip, drop=drop, dup=dup)
    out = noise.apply(data)
    c = noise.counts
    assert c["bytes"] == n
    for kind, rate in (("flipped", flip), ("dropped", drop), ("duplicated", dup)):
        expected = n * rate
        sigma = (n * rate * (1 - rate)) ** 0.5
        assert abs(c[kind] - expected) <= 5 * sigma + 1, (kind, c, expected)
    assert len(out) == n - c["dropped"] + c["duplicated"]
    if drop == dup == 0:
        # Judged from the bytes themselves: every damaged byte differs in exactly one bit.
        diffs = [bin(a ^ b).count("1") for a, b in zip(data, out)]
        assert set(diffs) <= {0, 1}
        assert diffs.count(1) == c["flipped"]
    # The same seed damages the same bytes the same way.
    assert Noise(seed=5, flip=flip, drop=drop, dup=dup).apply(data) == out


def test_noise_refuses_rates_that_cannot_hold():
    for rates in (dict(flip=-0.1), dict(flip=0.6, drop=0.5)):
        with pytest.raises(ValueError):
            Noise(seed=1, **rates)


def noisy_line(sb, gateway_end, plc_end, rates, seed, name):
    """Two pty pairs joined by the proxy; the gateway opens `gateway_end`, the PLC
    simulator `plc_end`. Returns the path of the proxy's counts."""
    base = "/tmp/%s" % name
    sb.pty_pair(gateway_end, base + "-gw")
    sb.pty_pair(base + "-plc", plc_end)
    log = base + "-noise.json"
    sb.spawn([PY, NOISY_LINE, "--a", base + "-gw", "--b", base + "-plc", "--seed", str(seed),
              "--flip", str(rates[0]), "--drop", str(rates[1]), "--dup", str(rates[2]),
              "--log", log])
    wait_for(lambda: sb.exists(log), 5, "the noisy line running")
    return log


def noise_counts(sb, log):
    return json.loads(sb.read(log))


def test_proxy_passes_both_ways_and_damages_what_it_is_told(sandbox):
    sb = sandbox
    clean = noisy_line(sb, "/tmp/x-a", "/tmp/x-b", (0.0, 0.0, 0.0), 1, "clean")
    every = noisy_line(sb, "/tmp/y-a", "/tmp/y-b", (1.0, 0.0, 0.0), 1, "every")
    payload = bytes(range(256))
    fds = {}
    for end in ("/tmp/x-a", "/tmp/x-b", "/tmp/y-a", "/tmp/y-b"):
        fds[end] = os.open(sb.host_path(end), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(fds[end])

    def through(src, dst):
        os.write(fds[src], payload)
        got = b""
        deadline = time.monotonic() + 5
        while len(got) < len(payload) and time.monotonic() < deadline:
            try:
                got += os.read(fds[dst], 4096)
            except BlockingIOError:
                time.sleep(0.01)
        return got

    assert through("/tmp/x-a", "/tmp/x-b") == payload
    assert through("/tmp/x-b", "/tmp/x-a") == payload
    damaged = through("/tmp/y-a", "/tmp/y-b")
    assert len(damaged) == len(payload)
    assert all(bin(a ^ b).count("1") == 1 for a, b in zip(payload, damaged))
    wait_for(lambda: noise_counts(sb, every)["a_to_b"]["flipped"] == 256, 5, "counts written")
    wait_for(lambda: noise_counts(sb, clean)["b_to_a"]["bytes"] == 256, 5, "counts written")
    assert noise_counts(sb, clean)["a_to_b"] == {"bytes": 256, "flipped": 0, "dropped": 0,
                                                 "duplicated": 0}
    for fd in fds.values():
        os.close(fd)


# ---- the gateway behind it -----------------------------------------------------------------

def f32_words(x):
    hi, lo = struct.unpack(">HH", struct.pack(">f", x))
    return hi, lo


FERROX_TAGS = [dict(data_type=t, tag_id=i, name="n" + i, access="RO", address=a)
               for i, t, a in (("fb", 1, 5), ("fi", 3, 100), ("fl", 5, 8), ("ff", 7, 7),
                               ("fd", 16, 9))]
FERROX_ALERTS = [dict(data_type=1, index="7", name="al7", severity="MAJOR", address=20)]
# Distinct values per tag, and ordinary ones: small numbers carry zero bytes, which a byte
# sum cannot see go missing or come twice.
FERROX_HOLDS = {"MB:5": 1, "MI:100": 12, "ML:8": 100000, "MF:7": 3.25, "DW:9": 3000000001,
                "MB:20": 1}
# Every value the serial ferrox PLC can rightly be seen with (values are quoted texts).
FERROX_EXPECT = {"tag.fb": "true", "tag.fi": "12", "tag.fl": "100000",
                 "tag.ff": "3.250000", "tag.fd": "3000000001", "alert.7": 3}

MODBUS_TAGS = [dict(data_type=f, tag_id=i, name="n" + i, address=a, read_function=rf,
                    write_function=6)
               for i, f, a, rf in (("mi", "16bit_int_hi_first", 0, 3),
                                   ("mf", "32bit_float1234", 2, 3),
                                   ("mu", "32bit_uint1234", 4, 3),
                                   ("mc", "8bit_uint", 0, 1))]
MODBUS_ALERTS = [dict(data_type=2, index="9", name="al9", severity="CRITICAL", address=3)]
MF_HI, MF_LO = f32_words(123.456)
MODBUS_HOLDS = {"1": {"hr": {"0": 0x9C3A, "2": MF_HI, "3": MF_LO, "4": 0xDEAD, "5": 0xBEEF},
                      "co": {"0": 1}, "di": {"3": 1}}}
MODBUS_EXPECT = {"tag.mi": 0x9C3A - 0x10000,
                 "tag.mf": float("%e" % struct.unpack(">f", struct.pack(">HH", MF_HI, MF_LO))[0]),
                 "tag.mu": 0xDEADBEEF, "tag.mc": True, "alert.9": 4}


def wrong_values(msgs, expect):
    """Entries that are not what the PLC holds; an alert whose bit never changes may be
    reported once only."""
    wrong, alerts_seen = [], set()
    for t, raw, doc in msgs:
        for key, value in doc["values"].items():
            if key not in expect or value != expect[key] or type(value) is not type(expect[key]):
                wrong.append((t, key, value, raw))
            elif key.startswith("alert."):
                if key in alerts_seen:
                    wrong.append((t, key, value, raw))
                alerts_seen.add(key)
    return wrong


def assert_something_in_every_window(times, start, end, window, what):
    times = [t for t in times if start <= t <= end]
    edges = [start + i * window for i in range(int((end - start) // window) + 1)]
    empty = [e for e in edges[:-1] if not [t for t in times if e <= t < e + window]]
    assert not empty, "no %s in the windows starting %s (seen at %s)" % (
        what, [round(e - start, 1) for e in empty], [round(t - start, 1) for t in times])


@pytest.mark.slow(seconds=75)
@pytest.mark.parametrize("rates,seed", [
    # A ferrox exchange moves 64 bytes: 2% damage per byte spoils about 3 attempts in 4,
    # 3% about 6 in 7 (with three attempts an item still gets through about 1 time in 3).
    ((0.01, 0.005, 0.005), 11),
    ((0.02, 0.005, 0.005), 23),
], ids=["mild", "harsh"])
def test_noisy_serial_lines_never_publish_a_wrong_value(sandbox, rates, seed):
    sb = sandbox
    fx_noise = noisy_line(sb, "/dev/rs232", "/tmp/plc232", rates, seed, "l232")
    mb_noise = noisy_line(sb, "/dev/rs485", "/tmp/plc485", rates, seed + 1, "l485")
    fx = Plc("kiln", "SN-NL1", FERROX_TAGS, FERROX_ALERTS, communication_method="serial",
             plc_model="fx200", serial_device="rs232", **LINE)
    mb = Plc("dosing", "SN-NL2", MODBUS_TAGS, MODBUS_ALERTS, communication_method="serial",
             plc_model="modbus_slave", serial_device="rs485", modbus_device_id=1, **LINE)
    for plc in (fx, mb):
        plc.device.update(ATTEMPTS)
    write_configuration(sb, [fx, mb])
    start_daemons(sb)
    ferrox_serial_plc(sb, "/tmp/plc232", {"values": FERROX_HOLDS})
    modbus_plc(sb, "/tmp/plc485", {"units": MODBUS_HOLDS}, rtu=True)
    cloud = Cloud(sb, shadow_desired((fx, 2, 2), (mb, 2, 2)))
    gw = start_gateway(sb)
    cloud.wait_telemetry(fx, 1, 40)
    cloud.wait_telemetry(mb, 1, 40)
    start = time.time()
    deadline = start + RUN_S
    while time.time() < deadline:  # bounded by RUN_S; watch for an early failure
        assert gw.poll() is None, "the gateway ended with %s" % gw.returncode
        bad = wrong_values(cloud.telemetry(fx), FERROX_EXPECT) + wrong_values(
            cloud.telemetry(mb), MODBUS_EXPECT)
        assert not bad, "wrong values published: %r" % bad
        time.sleep(1)
    end = time.time()
    fmsgs, mmsgs = cloud.telemetry(fx), cloud.telemetry(mb)
    assert wrong_values(fmsgs, FERROX_EXPECT) == []
    assert wrong_values(mmsgs, MODBUS_EXPECT) == []
    for msgs, what in ((fmsgs, "ferrox telemetry"), (mmsgs, "Modbus telemetry")):
        assert_something_in_every_window([t for t, _, _ in msgs], start, end, WINDOW_S, what)
    for name, what in (("fxs", "ferrox requests"), ("mb", "Modbus requests")):
        assert_something_in_every_window([r["t"] for r in plc_log(sb, name)], start, end,
                                         REQUEST_WINDOW_S, what)
    # The line really was noisy both ways (at least a third of the set rates), and the
    # ferrox PLC really saw damaged requests.
    for log in (fx_noise, mb_noise):
        counts = noise_counts(sb, log)
        for direction in ("a_to_b", "b_to_a"):
            c = counts[direction]
            assert c["bytes"] >= 500, counts
            assert c["flipped"] >= c["bytes"] * rates[0] / 3, counts
            assert c["dropped"] + c["duplicated"] >= c["bytes"] * (rates[1] + rates[2]) / 3, counts
    assert [r for r in plc_log(sb, "fxs") if r["kind"] == "garbage"]
    got = sum(len([k for k in d["values"] if k.startswith("tag.")]) for _, _, d in fmsgs)
    print("noise %s: ferrox %d messages (%d tag values), modbus %d messages; line counts %s %s"
          % (rates, len(fmsgs), got, len(mmsgs), noise_counts(sb, fx_noise),
             noise_counts(sb, mb_noise)))
