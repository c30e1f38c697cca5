"""A boot without coverage: the broker is away when the gateway starts. A PLC whose periods
were saved from an earlier shadow (/etc/ferrox/periods) is polled from the first second on
them; a PLC without saved periods waits for the shadow as before. When the link comes up,
every cycle made meanwhile is delivered, the shadow's periods replace the saved ones and
are saved in their turn, and the status and the shadow's health say which are in force."""

import json
import time

import pytest

from testbed import broker
from testbed.plant import (DEVICE_ID, START_PAUSE_S, TELEMETRY_FILTER, ferrox_tcp_plc, plc_log,
                           shadow_desired, start_daemons, start_gateway, wait_for,
                           write_configuration)
from test_tcp_pollers import FERROX_PORT, ferrox_tcp, ftag

SAVED_S = 2   # the saved tag period of the first PLC
SHADOW_S = 3  # what the shadow then gives it
OTHER_PORT = FERROX_PORT + 1
PERIODS_FILE = "/etc/ferrox/periods"


def status_plcs(sb):
    r = sb.run([sb.bin("ferrox_master"), "--status", "--json"], timeout=10)
    return json.loads(r.stdout)["plcs"] if r.returncode == 0 else None


def reads(sb, name, before=None):
    """Host times of the simulator's answered reads."""
    return [r["t"] for r in plc_log(sb, name)
            if r["kind"] == "read" and (before is None or r["t"] < before)]


@pytest.mark.parametrize("away_s", [12, pytest.param(60, marks=pytest.mark.slow(seconds=95))])
def test_a_boot_without_the_broker_polls_on_the_saved_periods(sandbox, away_s):
    sb = sandbox
    saved = ferrox_tcp("press", "SN-SP1", [ftag("1", 3, 100)])
    waiting = ferrox_tcp("kiln", "SN-SP2", [ftag("1", 3, 100)], port=OTHER_PORT)
    write_configuration(sb, [saved, waiting], general={"reconnect_max_s": 3})
    sb.write(PERIODS_FILE, "# saved earlier\n%d 0 %s\n" % (SAVED_S, saved.serial))
    sb.chmod("/etc/ferrox", 0o755)
    start_daemons(sb)
    ferrox_tcp_plc(sb, FERROX_PORT, {"values": {"MI:100": 5}}, name="fx")
    ferrox_tcp_plc(sb, OTHER_PORT, {"values": {"MI:100": 6}}, name="fx2")
    certs = broker.make_certs()
    broker.install_client_files(sb, certs)  # the TLS files are there, the broker is not
    started = time.time()
    start_gateway(sb)

    # Polled from the first second after loading, every saved period.
    first = wait_for(lambda: reads(sb, "fx"), START_PAUSE_S + 8, "a read of the saved PLC")[0]
    assert first - started <= START_PAUSE_S + 3, first - started
    sb.wait_syslog("FERROX: PLC [press] polls on its saved periods (tags %d s, alarms 0 s) "
                   "until the shadow answers" % SAVED_S, timeout=5)
    plcs = wait_for(lambda: status_plcs(sb), 10, "a status")
    assert [(p["periods"], p["tags_period"]) for p in plcs] == [("saved", SAVED_S), (None, 0)]
    time.sleep(max(0.0, started + away_s - time.time()))
    back = time.time()
    made = reads(sb, "fx", before=back)
    assert len(made) >= (back - first) / SAVED_S - 1, made
    assert reads(sb, "fx2", before=back) == [], "a PLC without saved periods waits"

    broker.Broker(sb, certs).start()
    shadow = broker.ShadowEmulator(
        sb, certs, DEVICE_ID, record=[TELEMETRY_FILTER],
        desired=shadow_desired((saved, SHADOW_S, 0), (waiting, SAVED_S, 0))).start()

    # Every cycle made while the broker was away arrives, oldest first, then the new ones.
    def delivered():
        docs = [json.loads(m.payload) for m in shadow.messages(saved.topic)]
        stamps = [int(d["ts"]) / 1000 for d in docs]
        return stamps if len([t for t in stamps if t >= back + SHADOW_S]) >= 3 else None
    stamps = wait_for(delivered, 40, "the stored cycles and three new ones")
    offline = [t for t in stamps if t < back]
    assert stamps == sorted(stamps)
    assert len(offline) == len(made), (offline, made)
    assert abs(offline[0] - first) <= 1.5
    wait_for(lambda: shadow.messages(waiting.topic), 15, "telemetry of the waiting PLC")

    # The shadow's periods are in force, and saved for the next boot.
    def replaced():
        p = status_plcs(sb)
        return p if p and [x["periods"] for x in p] == ["shadow", "shadow"] else None
    plcs = wait_for(replaced, 10, "the shadow's periods in the status", lambda: status_plcs(sb))
    assert [p["tags_period"] for p in plcs] == [SHADOW_S, SAVED_S]
    lines = [l for l in sb.read(PERIODS_FILE).splitlines() if not l.startswith("#")]
    assert lines == ["%d 0 %s" % (SHADOW_S, saved.serial), "%d 0 %s" % (SAVED_S, waiting.serial)]
    # The first gap may still be the pass planned on the saved period before the answer.
    late = [t for t in stamps if t >= back + SHADOW_S][1:]
    assert all(SHADOW_S - 0.6 <= b - a <= SHADOW_S + 1.5 for a, b in zip(late, late[1:])), late

    # The shadow's health names them too.
    key = "asset.%s.status.periods" % saved.serial
    shadow.wait_message(lambda m: m.topic == shadow.topic("update")
                        and json.loads(m.payload)["state"]["reported"].get(key) == "shadow", 15)


def test_a_shorter_period_from_the_shadow_takes_over_from_a_long_saved_one(sandbox):
    """Saved: one read an hour. The shadow's 2 s apply from its answer on, not an hour later."""
    sb = sandbox
    plc = ferrox_tcp("press", "SN-SP3", [ftag("1", 3, 100)])
    write_configuration(sb, [plc], general={"reconnect_max_s": 3})
    sb.write(PERIODS_FILE, "3600 0 %s\n" % plc.serial)
    sb.chmod("/etc/ferrox", 0o755)
    start_daemons(sb)
    ferrox_tcp_plc(sb, FERROX_PORT, {"values": {"MI:100": 5}}, name="fx")
    certs = broker.make_certs()
    broker.install_client_files(sb, certs)
    start_gateway(sb)
    wait_for(lambda: reads(sb, "fx"), START_PAUSE_S + 8, "the read on the saved period")
    broker.Broker(sb, certs).start()
    shadow = broker.ShadowEmulator(sb, certs, DEVICE_ID, record=[TELEMETRY_FILTER],
                                   desired=shadow_desired((plc, 2, 0))).start()
    answered = sb.wait_syslog("FERROX: AWS shadow state successfully initiated", timeout=20).time
    got = wait_for(lambda: [t for t in reads(sb, "fx") if t > answered] or None, 6,
                   "a read within the shadow's period of its answer")
    assert got[0] - answered <= 2 + 1.5
    wait_for(lambda: len(shadow.messages(plc.topic)) >= 3, 10, "telemetry on the new period")
