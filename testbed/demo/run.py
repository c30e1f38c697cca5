#!/usr/bin/python3
"""Runs ferrox_master in a router sandbox against a simulated plant and prints the telemetry
that reaches the broker, for a bounded time; then stops everything.

The plant: a TLS broker with the device-shadow emulator, fake modem and GPS daemons, a press
speaking the ferrox protocol over TCP, a boiler that is a Modbus TCP server and a kiln on the
RS485 line (a pty pair) speaking the ferrox protocol. Values move while it runs; the
boiler's alarm rises after 12 s and the kiln's after 20 s (each is reported at the next
alarm pass), and both clear again before a 60-second run ends.

    sudo /usr/bin/python3 testbed/demo/run.py [--seconds 60]    (or DEMO_SECONDS)
"""

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(os.path.dirname(HERE)))

from testbed.demo import plant  # noqa: E402
from testbed.sandbox import Sandbox  # noqa: E402

TAG_PERIOD_S = 5
ALARM_PERIOD_S = 10
FERROX_PORT = 20256
MODBUS_PORT = 1502
LINE = dict(baud_rate="115200", databits="8", parity="none", stopbits="1")


def tag(tag_id, data_type, address, **more):
    return dict(data_type=data_type, tag_id=tag_id, name="tag" + tag_id, access="RW",
                address=address, **more)


def alarm(index, data_type, address, severity):
    return dict(data_type=data_type, index=index, name="alarm" + index, severity=severity,
                address=address)


PRESS = plant.Plc("press", "SN-PRESS-1",
                  [tag("101", 3, 100), tag("102", 7, 7), tag("103", 1, 5)],
                  [alarm("1", 1, 20, "MAJOR")], gps=1, communication_method="tcp_ip",
                  plc_model="fx200", ip_address="127.0.0.1", port=FERROX_PORT)
BOILER = plant.Plc("boiler", "SN-BOILER-1",
                   [tag("201", "16bit_int_hi_first", 0, read_function=3),
                    tag("202", "32bit_float1234", 2, read_function=3),
                    tag("203", "8bit_uint", 0, read_function=1)],
                   [alarm("2", 2, 3, "WARNING")], communication_method="tcp_ip",
                   plc_model="modbus_slave", ip_address="127.0.0.1", port=MODBUS_PORT)
KILN = plant.Plc("kiln", "SN-KILN-1", [tag("301", 5, 8), tag("302", 16, 9)],
                 [alarm("3", 1, 21, "CRITICAL")], communication_method="serial",
                 plc_model="fx200", serial_device="rs485", **LINE)
PLCS = [PRESS, BOILER, KILN]


def float_registers(value):
    import struct
    hi, lo = struct.unpack(">HH", struct.pack(">f", value))
    return hi, lo


def plant_state(step):
    """The simulators' values at one step of the demo (one step per second)."""
    hi, lo = float_registers(80.0 + step * 0.25)
    ferrox = {"MI:100": 1000 + step, "MF:7": 12.5 + step / 10.0, "MB:5": step % 20 < 10,
              "MB:20": 0, "ML:8": -500 + step, "DW:9": 3000000000 + step,
              "MB:21": 1 if 20 <= step < 40 else 0}
    modbus = {"units": {"1": {"hr": {"0": 200 + step, "2": hi, "3": lo},
                              "co": {"0": step % 2}, "di": {"3": 1 if 12 <= step < 50 else 0}}}}
    return ferrox, modbus


def show(t0, msg):
    """The payload exactly as the broker passed it on, flagged when it is not JSON."""
    try:
        json.loads(msg.payload)
        flag = ""
    except ValueError:
        flag = "   <-- not valid JSON"
    print("[+%5.1fs] %s\n          %s%s" % (msg.t - t0, msg.topic, msg.payload, flag), flush=True)


def run(seconds):
    with Sandbox("demo") as sb:
        print("starting the plant in a router sandbox ...", flush=True)
        sb.pty_pair("/dev/rs485", "/tmp/kiln-line")
        plant.write_configuration(sb, PLCS)
        plant.start_daemons(sb)
        ferrox, modbus = plant_state(0)
        plant.ferrox_tcp_plc(sb, FERROX_PORT, {"values": ferrox}, name="press")
        plant.modbus_plc(sb, "127.0.0.1:%d" % MODBUS_PORT, modbus, name="boiler")
        plant.ferrox_serial_plc(sb, "/tmp/kiln-line", {"values": ferrox}, name="kiln")
        cloud = plant.Cloud(sb, plant.shadow_desired(
            *[(p, TAG_PERIOD_S, ALARM_PERIOD_S) for p in PLCS]))
        gateway = plant.start_gateway(sb)
        t0 = time.time()
        print("ferrox_master running; telemetry for %d s (tags every %d s, alarms every %d s)"
              % (seconds, TAG_PERIOD_S, ALARM_PERIOD_S), flush=True)
        shown = 0
        for step in range(1, seconds + 1):
            time.sleep(max(0.0, t0 + step - time.time()))
            ferrox, modbus = plant_state(step)
            for name in ("press", "kiln"):
                plant.update_state(sb, name, {"values": ferrox})
            plant.update_state(sb, "boiler", modbus)
            msgs = cloud.messages()
            for m in msgs[shown:]:
                if m.topic.startswith("v1/device/"):
                    show(t0, m)
            shown = len(msgs)
            if gateway.poll() is not None:
                print("ferrox_master ended with status %s" % gateway.returncode, flush=True)
                break
        for r in sb.syslog():
            if "FERROX:" in r.msg:
                print("log: " + r.msg.rstrip())
        count = len([m for m in cloud.messages() if m.topic.startswith("v1/device/")])
        print("%d telemetry messages in %d s; stopping the plant" % (count, seconds), flush=True)
        return 0 if count else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=int, default=int(os.environ.get("DEMO_SECONDS", "60")))
    return run(max(1, ap.parse_args().seconds))


if __name__ == "__main__":
    sys.exit(main())
