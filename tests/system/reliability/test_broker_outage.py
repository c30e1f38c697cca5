"""The real ferrox_master through broker outages: two minutes without the broker lose no
telemetry, reorder none, repeat only identical copies and never pause polling; many
restarts in a row leave the link connected, subscribed and acting on the cloud, with flat
memory."""

import json
import time

import pytest

from testbed.plant import (ferrox_serial_plc, ferrox_tcp_plc, modbus_plc, plc_log,
                                shadow_desired, start_daemons, start_gateway, wait_for,
                                write_configuration)

PERIOD_S = 2
OUTAGE_S = 120
# The backoff's random part is capped low here so the link is back within seconds of the
# restart and the test stays short; the default cap's figures come from bench/fleet.
RECONNECT_MAX_S = 15
# A cycle is due on whole seconds and follows a 1 s pause plus the cycle's own time, so a
# 2 s period shows gaps of 2 s and now and then 3 s; a lost or held-back cycle shows 4 s.
MAX_GAP_S = PERIOD_S + 1.5
ACKED = "FERROX: subscribtion to all topics acknowleged"


def build_plant(sb, kit, reconnect_max_s):
    """Three PLCs of three kinds, each with one writable tag, all polled every 2 s."""
    fx = kit.ferrox_tcp("press", "SN-FX", [kit.ftag("w", 3, 100)])
    mb = kit.modbus_tcp("boiler", "SN-MB", [kit.mtag("hr", "16bit_int_hi_first", 1)])
    fs = kit.ferrox_serial("kiln", "SN-FS", [kit.ftag("s", 3, 200)])
    sb.pty_pair("/dev/rs232", "/tmp/plc232")
    write_configuration(sb, [fx, mb, fs], general={"reconnect_max_s": reconnect_max_s})
    start_daemons(sb)
    ferrox_tcp_plc(sb, kit.FERROX_PORT, {"values": {"MI:100": 11}}, name="fx")
    modbus_plc(sb, "127.0.0.1:%d" % kit.MODBUS_PORT, {"units": {"1": {"hr": {"1": 22}}}},
               name="mb")
    ferrox_serial_plc(sb, "/tmp/plc232", {"values": {"MI:200": 33}}, name="fs")
    cloud = kit.CloudEnd(sb, shadow_desired((fx, PERIOD_S, 0), (mb, PERIOD_S, 0),
                                            (fs, PERIOD_S, 0)))
    return cloud, [fx, mb, fs]


def stamps(cloud, plc):
    """Cycle time stamps (s) of the PLC's telemetry, in arrival order."""
    return [int(doc["ts"]) / 1000.0 for doc in cloud.telemetry(plc)]


def wait_cycles(cloud, plcs, after, timeout):
    """Waits until every PLC has published a cycle that started after `after`."""
    wait_for(lambda: all(any(t > after for t in stamps(cloud, p)) for p in plcs), timeout,
             "a cycle after %.1f from every PLC" % after,
             lambda: {p.serial: stamps(cloud, p)[-3:] for p in plcs})


@pytest.mark.slow(seconds=140)
def test_two_minutes_without_the_broker_lose_reorder_and_pause_nothing(sandbox, plant_kit):
    sb = sandbox
    cloud, plcs = build_plant(sb, plant_kit, RECONNECT_MAX_S)
    gw = start_gateway(sb)
    t0 = time.time()
    wait_cycles(cloud, plcs, t0 + 2 * PERIOD_S, timeout=40)
    cloud.broker.stop()
    stopped = time.time()
    time.sleep(OUTAGE_S)
    restarted = time.time()
    cloud.broker.start()
    # The stored cycles go out ahead of the first live one, so one cycle made well after
    # the restart stands for all of them.
    wait_cycles(cloud, plcs, restarted + 3 * PERIOD_S, timeout=RECONNECT_MAX_S + 45)
    assert gw.poll() is None
    relinked = [r.time for r in sb.syslog() if ACKED in r.msg and r.time > restarted]
    print("link subscribed again %.1f s after the restart" % (relinked[0] - restarted))
    for p in plcs:
        raw = [m.payload for m in cloud.shadow.messages(p.topic)]
        by_ts = {}
        for text in raw:
            by_ts.setdefault(json.loads(text)["ts"], set()).add(text)
        assert all(len(v) == 1 for v in by_ts.values()), (p.serial, "a repeat that differs")
        ts = stamps(cloud, p)
        first = sorted(set(ts), key=ts.index)
        assert first == sorted(first), (p.serial, "payloads out of order", ts)
        gaps = [b - a for a, b in zip(first, first[1:])]
        assert max(gaps) <= MAX_GAP_S, (p.serial, "a cycle is missing or polling paused",
                                        list(zip(first, gaps)))
        during = [t for t in first if stopped <= t <= restarted]
        # Every cycle of the outage was kept and delivered: at least one per 3 s.
        assert len(during) >= OUTAGE_S / (PERIOD_S + 1), (p.serial, len(during))
        assert first[0] < stopped and first[-1] > restarted
        print("%s: %d payloads (%d repeats), %d made during the outage, largest gap %.2f s"
              % (p.serial, len(ts), len(ts) - len(first), len(during), max(gaps)))


RESTARTS = 20
RESTART_EVERY_S = 6.0   # 20 restarts within 2 minutes
DOWN_S = 2.0            # the broker is away this long each time
WARM_UP_RESTARTS = 3    # memory is sampled after these, and at the end
RSS_GROWTH_LIMIT_KIB = 256
# Restarts closer than 30 s never let the backoff reset, so its cap decides how soon the
# link is back each time: at most 1.5 + 4 s here.
RESTART_RECONNECT_MAX_S = 4


def acked_count(sb):
    return sum(ACKED in r.msg for r in sb.syslog())


@pytest.mark.slow(seconds=145)
def test_twenty_restarts_leave_the_link_subscribed_acting_and_memory_flat(sandbox, plant_kit):
    sb = sandbox
    cloud, plcs = build_plant(sb, plant_kit, RESTART_RECONNECT_MAX_S)
    fx = plcs[0]
    gw = start_gateway(sb)
    wait_cycles(cloud, plcs, time.time() + PERIOD_S, timeout=40)
    pid = gw.command_pid()
    relinks_at_start = acked_count(sb)
    rss = {}
    began = time.monotonic()
    for n in range(1, RESTARTS + 1):
        slot_end = began + n * RESTART_EVERY_S
        cloud.broker.stop()
        time.sleep(DOWN_S)
        before = acked_count(sb)
        cloud.broker.start()
        if n == WARM_UP_RESTARTS:
            # Warm-up ends once the link is back after the third restart.
            wait_for(lambda: acked_count(sb) > before, 30, "the link back after a restart")
            rss["warm"] = plant_kit.vmrss_kib(pid)
        time.sleep(max(0.0, slot_end - time.monotonic()))
    assert time.monotonic() - began <= 125, "the restarts took longer than two minutes"
    # With the waits capped at 5.5 s the link is back within seconds of the last start.
    wait_for(lambda: acked_count(sb) > before, RESTART_RECONNECT_MAX_S + 30,
             "the link subscribed after the last restart")
    # Most restarts were noticed and repaired before the next one (a wait of up to 5.5 s
    # after 2 s away can miss a 6 s slot now and then).
    assert acked_count(sb) >= relinks_at_start + RESTARTS // 2, (acked_count(sb),
                                                                 relinks_at_start)
    cloud.shadow.wait_connected(RESTARTS + 1)
    wait_cycles(cloud, plcs, time.time() + PERIOD_S, timeout=30)
    assert gw.poll() is None

    mark = cloud.shadow.mark()
    cloud.shadow.delta({fx.tag_key(): 3})
    wait_for(lambda: [r for r in cloud.reports(mark) if r.get(fx.tag_key()) == 3], 15,
             "the new period reported", lambda: cloud.reports(mark))
    changed = time.time()
    wait_for(lambda: len([t for t in stamps(cloud, fx) if t > changed + 1]) >= 4, 30,
             "four cycles at the new period")
    after = [t for t in stamps(cloud, fx) if t > changed + 1]
    gaps = [b - a for a, b in zip(after, after[1:])]
    assert min(gaps) >= 2.5 and max(gaps) <= 3 + 1.5, gaps

    cloud.shadow.publish(fx.write_topic, json.dumps({"values": {"tag.w": 4242}}))
    writes = wait_for(lambda: [r for r in plc_log(sb, "fx") if r["kind"] == "write"], 15,
                      "the write on the PLC")
    time.sleep(1.0)  # a second copy of the write would have arrived by now
    writes = [(r["addr"], r["value"]) for r in plc_log(sb, "fx") if r["kind"] == "write"]
    assert writes == [(100, 4242)]

    rss["end"] = plant_kit.vmrss_kib(pid)
    print("VmRSS after %d restarts: %d KiB; after %d: %d KiB; growth %d KiB"
          % (WARM_UP_RESTARTS, rss["warm"], RESTARTS, rss["end"], rss["end"] - rss["warm"]))
    assert rss["end"] - rss["warm"] <= RSS_GROWTH_LIMIT_KIB, rss
