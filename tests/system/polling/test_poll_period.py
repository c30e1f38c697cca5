"""The poll schedule over several cycles, read from the telemetry's own time stamps: a TCP
poller (next times kept in the PLC record, where the shadow re-bases them) and a serial
poller (its own pair) beside each other in one gateway."""

from testbed.plant import (Cloud, ferrox_serial_plc, ferrox_tcp_plc, shadow_desired,
                                start_daemons, start_gateway, write_configuration)
from test_serial_pollers import ferrox_serial
from test_tcp_pollers import FERROX_PORT, FERROX_VALUES, ferrox_tcp, ftag

PERIOD_S = 2
GAPS = 6


def test_tags_come_every_period_by_their_time_stamps(sandbox):
    sb = sandbox
    sb.pty_pair("/dev/rs232", "/tmp/plc232")
    tcp = ferrox_tcp("press", "SN-PP1", [ftag("1", 3, 100)])
    serial = ferrox_serial("kiln", "SN-PP2", [ftag("1", 3, 100)])
    write_configuration(sb, [tcp, serial])
    start_daemons(sb)
    ferrox_tcp_plc(sb, FERROX_PORT, {"values": FERROX_VALUES})
    ferrox_serial_plc(sb, "/tmp/plc232", {"values": FERROX_VALUES})
    cloud = Cloud(sb, shadow_desired((tcp, PERIOD_S, 0), (serial, PERIOD_S, 0)))
    start_gateway(sb)
    for plc in (tcp, serial):
        # Generous: a sanitizer build on two loaded cores; the count is what is measured.
        msgs = cloud.wait_telemetry(plc, GAPS + 1, 20 + 3 * PERIOD_S * GAPS)[:GAPS + 1]
        stamps = [int(doc["ts"]) / 1000 for _, _, doc in msgs]
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        # A pass falls due at the second its period ends, and the loop looks just after each
        # second begins: no gap a second short; a loaded machine may make one late.
        mean = sum(gaps) / len(gaps)
        assert abs(mean - PERIOD_S) <= 0.5, (plc.name, gaps)
        assert all(PERIOD_S - 0.5 <= g <= PERIOD_S + 1.5 for g in gaps), (plc.name, gaps)
