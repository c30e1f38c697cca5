"""At run time the pollers say why a Modbus tag gets no value: an exception with its code,
name, the tag and its register, and a unit that never answers; each once until the cause
changes. Against the Modbus simulators, with the real gateway and its cloud."""

import json
import time

from testbed.plant import (Cloud, Plc, modbus_plc, shadow_desired, start_daemons, start_gateway,
                           wait_for, write_configuration)

MODBUS_PORT = 1502
LINE = dict(baud_rate="115200", databits="8", parity="none", stopbits="1")


def mtag(tag_id, name, address):
    return dict(data_type="16bit_int_hi_first", tag_id=tag_id, name=name, address=address,
                read_function=3, write_function=0)


def said(sb, text):
    return [r for r in sb.syslog() if r.msg.rstrip("\n") == text]


def test_a_modbus_exception_names_the_tag_and_its_register_once(sandbox):
    sb = sandbox
    plc = Plc("vessel", "SN-EX1", [mtag("1", "Level", 0), mtag("2", "Tank level", 2000)],
              communication_method="tcp_ip", plc_model="modbus_slave",
              ip_address="127.0.0.1", port=MODBUS_PORT)
    write_configuration(sb, [plc])
    start_daemons(sb)
    modbus_plc(sb, "127.0.0.1:%d" % MODBUS_PORT, {"units": {"1": {"hr": {"0": 7}}}})
    cloud = Cloud(sb, shadow_desired((plc, 1, 0)))
    start_gateway(sb)
    cloud.wait_telemetry(plc, 3, 30)  # three cycles, each refused for tag 2
    line = ("FERROX: PLC [vessel] tag 'Tank level' hr 2000: exception 02 illegal data "
            "address")
    assert len(said(sb, line)) == 1, [r.msg for r in sb.syslog()]


def test_a_unit_that_never_answers_is_named(sandbox):
    sb = sandbox
    sb.pty_pair("/dev/rs485", "/tmp/plc485")
    plc = Plc("dosing", "SN-U7", [mtag("1", "Flow", 0)], communication_method="serial",
              plc_model="modbus_slave", serial_device="rs485", modbus_device_id=7,
              **LINE)
    write_configuration(sb, [plc])
    start_daemons(sb)
    modbus_plc(sb, "/tmp/plc485", {"units": {"1": {"hr": {"0": 7}}}}, rtu=True)  # unit 1 only
    Cloud(sb, shadow_desired((plc, 1, 0)))
    start_gateway(sb)
    line = "FERROX: PLC [dosing] unit 7: no answer in 3 tries"
    wait_for(lambda: said(sb, line), 30, "the silent unit named")
    time.sleep(5)  # more silent cycles: no second line
    assert len(said(sb, line)) == 1


def status_plc(sb):
    result = sb.run([sb.bin("ferrox_master"), "--status", "--json"], timeout=10)
    if result.returncode != 0:
        return None
    return json.loads(result.stdout)["plcs"][0]


def test_a_plc_without_periods_in_the_shadow_says_which_keys_and_no_period(sandbox):
    sb = sandbox
    plc = Plc("vessel", "SN-NP1", [mtag("1", "Level", 0)], communication_method="tcp_ip",
              plc_model="modbus_slave", ip_address="127.0.0.1", port=MODBUS_PORT)
    write_configuration(sb, [plc])
    start_daemons(sb)
    modbus_plc(sb, "127.0.0.1:%d" % MODBUS_PORT, {"units": {"1": {"hr": {"0": 7}}}})
    cloud = Cloud(sb, {"asset.OTHER.tag.publish.interval.sec": 5})  # another PLC's key only
    start_gateway(sb)
    line = ("FERROX: PLC [vessel] has no period in the shadow's desired state, nothing is "
            "polled: the cloud must set asset.SN-NP1.tag.publish.interval.sec (and "
            "asset.SN-NP1.alert.publish.interval.sec for its alarms)")
    wait_for(lambda: said(sb, line), 30, "the missing period named",
             lambda: [r.msg for r in sb.syslog() if "FERROX" in r.msg])
    p = wait_for(lambda: (s := status_plc(sb)) and s["error"] == "no_period" and s, 15,
                 "no_period in the status")
    assert p["online"] is False, p
    # Once the cloud sets the period the PLC is polled and the health follows.
    cloud.delta({plc.tag_key(): 1})
    cloud.wait_telemetry(plc, 1, 20)
    wait_for(lambda: status_plc(sb)["online"] is True, 15, "online after the period came")
    assert len(said(sb, line)) == 1
