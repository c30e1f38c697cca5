"""The two serial poller kinds end to end over socat pty lines (8N1): ferrox protocol and
Modbus RTU PLCs, a shared RS485 line, and a USB adapter that comes back under a new name."""

import os
import time

import pytest

from testbed.plant import (DEVICE_ID, Cloud, Plc, ferrox_serial_plc, modbus_plc, plc_log,
                                shadow_desired, start_daemons, start_gateway, update_state,
                                wait_for, write_configuration)
from test_tcp_pollers import FERROX_TAGS, FERROX_VALUES, falert, ftag, mtag

LINE = dict(baud_rate="115200", databits="8", parity="none", stopbits="1")


def take_line_lock(sb, path, timeout=10):
    """Takes a device lock file the way another holder would; its host path."""
    lock = sb.host_path(path)
    deadline = time.monotonic() + timeout
    while True:
        try:
            os.close(os.open(lock, os.O_CREAT | os.O_EXCL | os.O_RDONLY))
            return lock
        except FileExistsError:
            assert time.monotonic() < deadline, "lock never free"
            time.sleep(0.02)


def ferrox_serial(name, serial, tags, alerts=(), device="rs232"):
    return Plc(name, serial, tags, alerts, communication_method="serial", plc_model="fx200",
               serial_device=device, **LINE)


def modbus_rtu(name, serial, tags, alerts=(), unit=1, device="rs485"):
    return Plc(name, serial, tags, alerts, communication_method="serial",
               plc_model="modbus_slave", serial_device=device, modbus_device_id=unit, **LINE)


def test_ferrox_serial_values_are_quoted_and_alerts_report_changes(sandbox):
    sb = sandbox
    sb.pty_pair("/dev/rs232", "/tmp/plc232")
    plc = ferrox_serial("kiln", "SN-FS1", FERROX_TAGS,
                        [falert("7", 20, "WARNING"), falert("8", 21, "MAJOR")])
    write_configuration(sb, [plc])
    start_daemons(sb)
    ferrox_serial_plc(sb, "/tmp/plc232", {"values": FERROX_VALUES})
    cloud = Cloud(sb, shadow_desired((plc, 2, 2)))
    start_gateway(sb)
    t, raw, doc = cloud.wait_telemetry(plc, 1, 20)[0]
    assert list(doc) == ["ts", "ss", "nt", "values"]
    assert doc["values"] == {"tag.1": "true", "tag.2": "-1000", "tag.3": "-1",
                             "tag.4": "12.500000", "tag.5": "4294967295",
                             "alert.7": 1, "alert.8": 0}
    later = cloud.wait_telemetry(plc, 1, 10, since=t + 0.5)[0]
    assert not [k for k in later[2]["values"] if k.startswith("alert.")]
    update_state(sb, "fxs", {"values": dict(FERROX_VALUES, **{"MB:21": 1})})
    changed = wait_for(lambda: [m for m in cloud.telemetry(plc, since=later[0] + 0.1)
                                if "alert.8" in m[2]["values"]], 10, "alert 8 raised")
    assert changed[0][2]["values"]["alert.8"] == 3 and "alert.7" not in changed[0][2]["values"]
    # Nothing but whole, well-formed requests reached the line.
    assert not [r for r in plc_log(sb, "fxs") if r["kind"] == "garbage"]


def test_two_plcs_on_one_rs485_line_take_turns(sandbox):
    sb = sandbox
    sb.pty_pair("/dev/rs485", "/tmp/plc485")
    a = modbus_rtu("dosing", "SN-R1", [mtag("1", "16bit_int_hi_first", 0),
                                       mtag("2", "32bit_float1234", 2),
                                       mtag("3", "8bit_uint", 0, read_function=1)], unit=1)
    b = modbus_rtu("filter", "SN-R2", [mtag("1", "16bit_uint_low_first", 0),
                                       mtag("2", "32bit_int1234", 2),
                                       mtag("3", "16bit_int_hi_first", 4)],
                   [falert("9", 3, "CRITICAL", data_type=2)], unit=2)
    write_configuration(sb, [a, b])
    start_daemons(sb)
    modbus_plc(sb, "/tmp/plc485", {"units": {
        "1": {"hr": {"0": 1000, "2": 0x4120, "3": 0}, "co": {"0": 1}},
        "2": {"hr": {"0": 0x3412, "2": 0, "3": 77, "4": 0xFFFF}, "di": {"3": 1}}}}, rtu=True)
    cloud = Cloud(sb, shadow_desired((a, 1, 0), (b, 1, 1)))
    start_gateway(sb)
    ma = cloud.wait_telemetry(a, 4, 30)
    mb = cloud.wait_telemetry(b, 4, 30)
    for _, _, doc in ma:
        assert doc["values"] == {"tag.1": 1000, "tag.2": 10.0, "tag.3": True}, doc
    for i, (_, _, doc) in enumerate(mb):
        want = {"tag.1": 0x1234, "tag.2": 77, "tag.3": -1}
        if i == 0:
            want["alert.9"] = 4
        assert doc["values"] == want, doc
    # The server saw each PLC's cycle as one unbroken run of requests, read in blocks: 3 for
    # unit 1 (register 0, registers 2-3, coil 0), 3 for unit 2 (register 0, registers 2-4 of
    # its tags at 2 and 4, and the alert's discrete input).
    gets = [r["unit"] for r in plc_log(sb, "mb") if r["op"] == "get"]
    runs = []
    for unit in gets:
        if runs and runs[-1][0] == unit:
            runs[-1][1] += 1
        else:
            runs.append([unit, 1])
    for unit, n in runs[:-1]:  # the last run may be a cycle still under way
        assert n % 3 == 0, runs
    assert {u for u, _ in runs} == {1, 2}
    # Another holder of /tmp/rs485-lock (a tag write, another program) keeps both off the line.
    lock = take_line_lock(sb, "/tmp/rs485-lock")
    held = time.time()
    time.sleep(3)
    released = time.time()
    os.remove(lock)
    during = [r for r in plc_log(sb, "mb") if held < r["t"] < released]
    assert during == []
    cloud.wait_telemetry(a, 1, 10, since=released)
    cloud.wait_telemetry(b, 1, 10, since=released)


@pytest.mark.parametrize("failure", ["unplugged", "silent"])
def test_usb_adapter_found_again_under_another_name(sandbox, failure):
    sb = sandbox
    sb.write("/tmp/USB_to_serial_dev_path", "ttyUSB0")
    first_line = sb.pty_pair("/dev/ttyUSB0", "/tmp/usb-plc0")
    plc = ferrox_serial("pump", "SN-U1", [ftag("1", 3, 100)], device="usb")
    write_configuration(sb, [plc])
    start_daemons(sb)
    sim = ferrox_serial_plc(sb, "/tmp/usb-plc0", {"values": {"MI:100": 11}}, name="u0")
    cloud = Cloud(sb, shadow_desired((plc, 1, 0)))
    start_gateway(sb)
    cloud.wait_telemetry(plc, 2, 20)
    # Unplugged, or hung with its line still there (it takes every request and answers
    # none); either way the hotplug handler names the adapter that answers ttyUSB1.
    if failure == "unplugged":
        sim.kill()
        first_line.stop()
    else:
        update_state(sb, "u0", {"values": {"MI:100": 11}, "silent": True})
    gone = time.time()
    sb.pty_pair("/dev/ttyUSB1", "/tmp/usb-plc1")
    sb.write("/tmp/USB_to_serial_dev_path", "ttyUSB1")
    ferrox_serial_plc(sb, "/tmp/usb-plc1", {"values": {"MI:100": 22}}, name="u1")
    back = wait_for(lambda: [m for m in cloud.telemetry(plc, since=gone)
                             if m[2]["values"] == {"tag.1": "22"}], 30, "values over ttyUSB1")
    reinit = [r for r in sb.syslog()
              if "FERROX: USB device seems not responsive, reinitiating" in r.msg]
    assert len(reinit) == 1 and reinit[0].time < back[0][0]
    # Three empty cycles come first: nothing is published in between.
    assert not [m for m in cloud.telemetry(plc, since=gone) if m[0] < reinit[0].time]
    if failure == "silent":
        # Exactly three: one request per cycle (one tag, one attempt), none after the port
        # was opened again on the other name.
        unanswered = [r for r in plc_log(sb, "u0") if r["kind"] == "read" and not r["answered"]]
        assert len(unanswered) == 3, unanswered
        assert all(r["t"] < reinit[0].time for r in unanswered)
        assert all(r["t"] > reinit[0].time for r in plc_log(sb, "u1"))


def test_shadow_period_change_applies_from_the_next_serial_pass(sandbox):
    sb = sandbox
    sb.pty_pair("/dev/rs232", "/tmp/plc232")
    plc = ferrox_serial("press", "SN-FS2", [ftag("1", 3, 100)])
    write_configuration(sb, [plc])
    start_daemons(sb)
    ferrox_serial_plc(sb, "/tmp/plc232", {"values": FERROX_VALUES})
    cloud = Cloud(sb, shadow_desired((plc, 7, 0)))
    start_gateway(sb)
    t0 = cloud.wait_telemetry(plc, 1, 20)[0][0]
    cloud.delta({plc.tag_key(): 2})
    # The serial kinds keep their own next time: the pass already planned stays at t0 + 7,
    # the new period counts from there.
    msgs = cloud.wait_telemetry(plc, 3, 15, since=t0 + 0.5)
    assert 5.5 <= msgs[0][0] - t0 <= 8.5, [m[0] - t0 for m in msgs]
    assert 1.0 <= msgs[1][0] - msgs[0][0] <= 3.5


def test_get_data_during_the_lock_wait_is_served_by_that_cycle(sandbox):
    sb = sandbox
    sb.pty_pair("/dev/rs232", "/tmp/plc232")
    plc = ferrox_serial("oven", "SN-FS3", [ftag("1", 3, 100)], [falert("6", 20, "MINOR")])
    write_configuration(sb, [plc])
    start_daemons(sb)
    ferrox_serial_plc(sb, "/tmp/plc232", {"values": FERROX_VALUES})
    cloud = Cloud(sb, shadow_desired((plc, 1, 0)))  # alerts only on request
    start_gateway(sb)
    t0 = cloud.wait_telemetry(plc, 1, 20)[0][0]
    # The tag pass falls due while another holder keeps the line; the cloud asks for a
    # full cycle in the meantime. The waiting cycle must read the alert as well.
    lock = take_line_lock(sb, "/tmp/rs232-lock")
    time.sleep(2)  # the poller is now in its lock wait
    log_start = len(cloud.broker.log())
    cloud.get_data(plc)
    # The request must be in the gateway before the line is free: the broker passed it on,
    # then the gateway's MQTT thread takes it within its idle pause of a second.
    passed_on = "Sending PUBLISH to %s " % DEVICE_ID
    wait_for(lambda: [line for line in cloud.broker.log()[log_start:].splitlines()
                      if passed_on in line and plc.write_topic in line], 10,
             "GET_DATA passed on to the gateway")
    time.sleep(1.5)
    released = time.time()
    os.remove(lock)
    after = cloud.wait_telemetry(plc, 1, 5, since=released)[0]
    assert after[2]["values"] == {"tag.1": "-1000", "alert.6": 2}, after
    assert not [m for m in cloud.telemetry(plc, since=t0 + 0.1)
                if "alert.6" in m[2]["values"] and m[0] < released]
