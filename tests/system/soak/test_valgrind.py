"""ferrox_master under valgrind memcheck for 1,000 poll cycles against PLCs of four kinds and
the TLS broker: no invalid access and no definite or indirect leak.

A cycle is one poll cycle of one PLC: its tag pass (and alarm pass) and the telemetry message
that carries the result, so the cycles are counted from the telemetry the cloud receives.
Every PLC has its tags and alarms due each second, so each makes about a cycle a second.
The gateway's most PLCs, six (two ferrox TCP and two Modbus TCP PLCs on one simulator each, a
ferrox PLC and a Modbus RTU PLC on two serial lines), make the 1,000 cycles in three minutes
or so, also at valgrind's pace.

The gateway has no clean end of its own (SIGTERM ends it by default action); valgrind still
writes its error summary and runs the leak check when the program dies of that signal, with
every thread's stack still a root, so what it calls lost is lost.
"""

import re
import time

import pytest

from testbed.plant import (Cloud, Plc, ferrox_serial_plc, ferrox_tcp_plc, modbus_plc,
                                shadow_desired, start_daemons, wait_for, write_configuration)

CYCLES = 1000
CYCLES_TIMEOUT_S = 420  # generous: the cycles take about three minutes
END_TIMEOUT_S = 120  # valgrind's leak check after the signal
FERROX_PORT = 20256
MODBUS_PORT = 1502
TCP_PLCS_PER_KIND = 2
MIN_CYCLES_EACH = 50  # every PLC, of every kind, takes its share
LINE = dict(baud_rate="115200", databits="8", parity="none", stopbits="1")
VALGRIND_LOG = "/tmp/valgrind.log"
VALGRIND = ["valgrind", "--tool=memcheck", "--leak-check=full",
            "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99",
            "--show-leak-kinds=definite,indirect", "--fair-sched=yes", "--num-callers=30",
            "--log-file=" + VALGRIND_LOG]


def ftag(tag_id, address):
    return dict(data_type=3, tag_id=tag_id, name="t" + tag_id, access="RW", address=address)


def falarm(index, address):
    return dict(data_type=1, index=index, name="a" + index, severity="MAJOR", address=address)


def mtag(tag_id, fmt, address):
    return dict(data_type=fmt, tag_id=tag_id, name="t" + tag_id, address=address,
                read_function=3, write_function=6)


def malarm(index, address):
    return dict(data_type=2, index=index, name="a" + index, severity="WARNING", address=address)


def ferrox_plc(name, serial, **device):
    return Plc(name, serial, [ftag("1", 100), ftag("2", 101)], [falarm("1", 20)],
               plc_model="fx200", **device)


def modbus_plc_record(name, serial, **device):
    return Plc(name, serial, [mtag("1", "16bit_int_hi_first", 0), mtag("2", "32bit_float1234", 2)],
               [malarm("1", 3)], plc_model="modbus_slave", **device)


def build_plant(sb):
    tcp = dict(communication_method="tcp_ip", ip_address="127.0.0.1")
    plcs = [ferrox_plc("fx%d" % i, "SN-FX-%d" % i, port=FERROX_PORT, **tcp)
            for i in range(TCP_PLCS_PER_KIND)]
    plcs += [modbus_plc_record("mb%d" % i, "SN-MB-%d" % i, port=MODBUS_PORT, **tcp)
             for i in range(TCP_PLCS_PER_KIND)]
    plcs.append(ferrox_plc("fxs", "SN-FXS", communication_method="serial",
                           serial_device="rs485", **LINE))
    plcs.append(modbus_plc_record("rtu", "SN-RTU", communication_method="serial",
                                  serial_device="rs232", **LINE))
    write_configuration(sb, plcs)
    start_daemons(sb)
    sb.pty_pair("/dev/rs485", "/tmp/fxs-line")
    sb.pty_pair("/dev/rs232", "/tmp/rtu-line")
    ferrox_state = {"values": {"MI:100": -1234, "MI:101": 4321, "MB:20": 1}}
    modbus_state = {"units": {"1": {"hr": {"0": 555, "2": 16968, "3": 0}, "di": {"3": 1}}}}
    ferrox_tcp_plc(sb, FERROX_PORT, ferrox_state, name="fx")
    modbus_plc(sb, "127.0.0.1:%d" % MODBUS_PORT, modbus_state, name="mb")
    ferrox_serial_plc(sb, "/tmp/fxs-line", ferrox_state, name="fxs")
    modbus_plc(sb, "/tmp/rtu-line", modbus_state, name="rtu", rtu=True, baud=115200)
    cloud = Cloud(sb, shadow_desired(*[(p, 1, 1) for p in plcs]))
    return cloud, plcs


def leak_bytes(log, kind):
    """Bytes memcheck's leak summary gives for `kind` ("definitely", "indirectly"); 0 when it
    found every block freed or reachable."""
    m = re.search(r"%s lost: ([\d,]+) bytes" % kind, log)
    if m:
        return int(m.group(1).replace(",", ""))
    assert "All heap blocks were freed" in log or "no leaks are possible" in log, log
    return 0


@pytest.mark.slow(seconds=180)
@pytest.mark.timeout(900)
def test_thousand_cycles_under_memcheck(sandbox):
    sb = sandbox
    cloud, plcs = build_plant(sb)
    gateway = sb.spawn(VALGRIND + [sb.bin("ferrox_master")])
    started = time.monotonic()

    def counts():
        return {p.serial: len(cloud.telemetry(p)) for p in plcs}

    def done():
        c = counts()
        return sum(c.values()) >= CYCLES and min(c.values()) >= MIN_CYCLES_EACH

    wait_for(done, CYCLES_TIMEOUT_S, "%d cycles, at least %d of each PLC" % (CYCLES,
             MIN_CYCLES_EACH), counts)
    cycles_s = time.monotonic() - started
    assert gateway.poll() is None, "the gateway died under valgrind: %s" % sb.read(VALGRIND_LOG)
    # Every cycle carried the PLC's values, read through valgrind's eyes.
    for p in plcs:
        _, _, last = cloud.telemetry(p)[-1]
        assert len(last["values"]) >= 2, (p.serial, last)

    gateway.terminate()
    gateway.wait(END_TIMEOUT_S)
    log = sb.read(VALGRIND_LOG)
    print("%d cycles in %.0f s; %s" % (sum(counts().values()), cycles_s,
                                        re.findall(r"(?:lost|ERROR SUMMARY):.*", log)))
    assert "LEAK SUMMARY" in log or "All heap blocks were freed" in log, log
    assert leak_bytes(log, "definitely") == 0, log
    assert leak_bytes(log, "indirectly") == 0, log
    errors = re.search(r"ERROR SUMMARY: ([\d,]+) errors", log)
    assert errors and errors.group(1) == "0", log
