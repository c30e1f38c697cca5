"""Steps of the wall clock under a running gateway (clockfeed and ntpd step it at every
boot): the gateway's wall clock goes back an hour, then forward a day, mid-run (a preload
shim, testbed/clock_shift_shim.c; the machine's clock is not touched). The schedule runs on
the monotonic clock, so every PLC keeps its period through both steps, with no pause after
the step back and no burst after the step forward, while the payloads' ts and the status
follow the wall clock."""

import json
import re
import time

from testbed.plant import (Cloud, clock_shift_env, ferrox_serial_plc, ferrox_tcp_plc,
                           shadow_desired, shift_clock, start_daemons, start_gateway, wait_for,
                           write_configuration)
from test_serial_pollers import ferrox_serial
from test_tcp_pollers import FERROX_PORT, FERROX_VALUES, ferrox_tcp, ftag

PERIOD_S = 2
PHASE_S = 10  # each clock (as it was, an hour back, a day on) runs this long
STEPS = (0, -3600, 86400)
TS_SLACK_S = 3  # a cycle's ts against its arrival: the cycle's length and a loaded machine


def test_a_wall_clock_step_neither_stalls_nor_hurries_the_polls(sandbox):
    sb = sandbox
    sb.pty_pair("/dev/rs232", "/tmp/plc232")
    tcp = ferrox_tcp("press", "SN-CK1", [ftag("1", 3, 100)])
    serial = ferrox_serial("kiln", "SN-CK2", [ftag("1", 3, 100)])
    write_configuration(sb, [tcp, serial])
    start_daemons(sb)
    ferrox_tcp_plc(sb, FERROX_PORT, {"values": FERROX_VALUES})
    ferrox_serial_plc(sb, "/tmp/plc232", {"values": FERROX_VALUES})
    cloud = Cloud(sb, shadow_desired((tcp, PERIOD_S, 0), (serial, PERIOD_S, 0)))
    env = clock_shift_env(sb)
    gw = start_gateway(sb, env=env)
    for plc in (tcp, serial):
        cloud.wait_telemetry(plc, 2, 30)
    phases = []  # (host time the shift took effect, shift)
    for shift in STEPS:
        if shift:
            shift_clock(sb, shift)
        phases.append((time.time(), shift))
        time.sleep(PHASE_S)
    end = time.time()
    assert gw.poll() is None

    for plc in (tcp, serial):
        msgs = [(t, doc) for t, _, doc in cloud.telemetry(plc, since=phases[0][0] - PERIOD_S)]
        arrivals = [t for t, _ in msgs]
        gaps = [round(b - a, 2) for a, b in zip(arrivals, arrivals[1:])]
        # Within one period of the period: no stall (old: an hour without a cycle after the
        # step back) and no cycle that came early (old: one at once after the step forward).
        assert gaps and all(PERIOD_S - 0.6 <= g <= 2 * PERIOD_S for g in gaps), (plc.name, gaps)
        expected = (end - phases[0][0]) / PERIOD_S
        assert abs(len(msgs) - expected) <= 2, (plc.name, len(msgs), expected)
        # ts is the wall clock the gateway sees: each cycle's ts is its arrival plus the shift
        # in force then (around a step, either one).
        for t, doc in msgs:
            seen = int(doc["ts"]) / 1000 - t
            near = [s for at, s in phases if at - TS_SLACK_S <= t]
            assert any(abs(seen - s) <= TS_SLACK_S for s in near[-2:]), (plc.name, t, seen)
        last_t, last = msgs[-1]
        assert abs(int(last["ts"]) / 1000 - last_t - STEPS[-1]) <= TS_SLACK_S

    # The status: times shown on the wall clock, ages measured on the monotonic one. Asked
    # with the same clock as the gateway's, as on a router (one clock for every program).
    status = json.loads(sb.run([sb.bin("ferrox_master"), "--status", "--json"], timeout=10,
                               env=env, check=True).stdout)
    assert abs(status["time"] - (time.time() + STEPS[-1])) <= PHASE_S + TS_SLACK_S
    table = sb.run([sb.bin("ferrox_master"), "--status"], timeout=10, env=env, check=True).stdout
    ran = end - phases[0][0] + 60
    ages = [int(a) for a in _ages(table)]
    assert ages and all(0 <= a <= ran for a in ages), table


def _ages(table):
    """The "(N s ago)" figures of --status's table."""
    return re.findall(r"\((-?\d+) s ago\)", table)

