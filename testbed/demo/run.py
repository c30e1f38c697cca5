#!/usr/bin/python3
"""Runs ferrox_master in a router sandbox against a whole simulated plant and shows, as it
happens, what it does: every telemetry message, the gateway's log, a shadow delta that
changes a polling period with the state the gateway reports back, and a cloud tag write
reaching a PLC. Runs until Ctrl-C (or SIGTERM, SIGHUP, or its reader going away) or for
--duration seconds; then stops every process of the plant and the sandbox, and exits 0.

The plant: a TLS broker with the device-shadow emulator, fake modem and GPS daemons and one
PLC of each kind: a press speaking the ferrox protocol over TCP, a boiler that is a Modbus
TCP server (with a tag of each 64-bit kind, two texts, a register bit and a scaled value), a
kiln speaking the ferrox protocol on the RS485 line and a mixer that is a Modbus RTU server
on the RS232 line (both lines are pty pairs). Values move while it runs;
alarms rise and clear once a minute.

    sudo /usr/bin/python3 testbed/demo/run.py [--duration SECONDS]    (or DEMO_SECONDS)
"""

import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(os.path.dirname(HERE)))

from testbed import broker  # noqa: E402
from testbed import plant  # noqa: E402
from testbed.demo import show, sources  # noqa: E402
from testbed.demo.stopper import Stop, Stopper  # noqa: E402
from testbed.sandbox import Sandbox  # noqa: E402

TAG_PERIOD_S = 5
ALARM_PERIOD_S = 10
DELTA_AT_S = 15  # the cloud shortens the press's tag period ...
DELTA_TAG_PERIOD_S = 2  # ... to this
WRITE_AT_S = 25  # the cloud writes the boiler's set point ...
SETPOINT_START, SETPOINT_WRITTEN = 450, 520  # ... from this to this
SETPOINT_TAG, SETPOINT_REGISTER = "204", 10  # the boiler's writable tag and its holding register
TICK_S = 0.25  # how often the sources are read
FERROX_PORT = 20256
MODBUS_PORT = 1502
LINE = dict(baud_rate="115200", databits="8", parity="none", stopbits="1")  # ptys carry no parity


def tag(tag_id, data_type, address, **more):
    return dict(data_type=data_type, tag_id=tag_id, name="tag" + tag_id, access="RW",
                address=address, **more)


def mtag(tag_id, fmt, address, read_function=3, write_function=0, **more):
    """A Modbus tag; write function 0 makes it read-only."""
    return tag(tag_id, fmt, address, read_function=read_function, write_function=write_function,
               **more)


def alarm(index, data_type, address, severity):
    return dict(data_type=data_type, index=index, name="alarm" + index, severity=severity,
                address=address)


PRESS = plant.Plc("press", "SN-PRESS-1",
                  [tag("101", 3, 100), tag("102", 7, 7), tag("103", 1, 5)],
                  [alarm("1", 1, 20, "MAJOR")], gps=1, communication_method="tcp_ip",
                  plc_model="fx200", ip_address="127.0.0.1", port=FERROX_PORT)
BOILER = plant.Plc("boiler", "SN-BOILER-1",
                   [mtag("201", "16bit_int_hi_first", 0), mtag("202", "32bit_float1234", 2),
                    mtag("203", "8bit_uint", 0, read_function=1),
                    mtag(SETPOINT_TAG, "16bit_int_hi_first", SETPOINT_REGISTER, write_function=6),
                    # One of each of the value options, behind the tags above (whose entries
                    # stay as they were).
                    mtag("205", "64bit_int12345678", 20), mtag("206", "64bit_uint87654321", 24),
                    mtag("207", "64bit_float21436587", 28),
                    mtag("208", "string_hi_first", 32, length=4),
                    mtag("209", "string_low_first", 36, length=3),
                    mtag("210", "16bit_uint_hi_first", 40, bit=3),
                    mtag("211", "16bit_int_hi_first", 41, scale="0.1", offset="-40",
                         decimals=1)],
                   [alarm("2", 2, 3, "WARNING")], communication_method="tcp_ip",
                   plc_model="modbus_slave", ip_address="127.0.0.1", port=MODBUS_PORT)
KILN = plant.Plc("kiln", "SN-KILN-1", [tag("301", 5, 8), tag("302", 16, 9)],
                 [alarm("3", 1, 21, "CRITICAL")], communication_method="serial",
                 plc_model="fx200", serial_device="rs485", **LINE)
MIXER = plant.Plc("mixer", "SN-MIXER-1",
                  [mtag("401", "16bit_int_hi_first", 0), mtag("402", "32bit_float1234", 2),
                   mtag("403", "8bit_uint", 0, read_function=1)],
                  [alarm("4", 2, 1, "MAJOR")], communication_method="serial",
                  plc_model="modbus_slave", serial_device="rs232", **LINE)
PLCS = [PRESS, BOILER, KILN, MIXER]
KIND = {"press": "ferrox TCP", "boiler": "Modbus TCP", "kiln": "ferrox serial on /dev/rs485",
        "mixer": "Modbus RTU on /dev/rs232"}


def float_registers(value):
    return struct.unpack(">HH", struct.pack(">f", value))


def plant_state(step):
    """The simulators' states at one step (one step a second); values stay in range for any
    run length, and every alarm rises and clears once a minute."""
    s = step % 60
    press = {"MI:100": 1000 + step % 1000, "MF:7": 12.5 + s / 10.0, "MB:5": s % 20 < 10,
             "MB:20": 1 if 30 <= s < 45 else 0}
    kiln = {"ML:8": -500 + step % 1000, "DW:9": 3000000000 + step % 1000,
            "MB:21": 1 if 20 <= s < 40 else 0}
    hi, lo = float_registers(80.0 + s * 0.25)
    boiler = {"hr": {"0": 200 + s, "2": hi, "3": lo, "40": 0x0100 | (8 if s % 20 < 10 else 0),
                     "41": 600 + 10 * s},
              "co": {"0": step % 2}, "di": {"3": 1 if 12 <= s < 50 else 0},
              "typed": {"hr:20": {"type": "64bit_int12345678", "value": -5000000000 - step},
                        "hr:24": {"type": "64bit_uint87654321",
                                  "value": 12000000000000000000 + step},
                        "hr:28": {"type": "64bit_float21436587", "value": 1013.25 + s / 4.0},
                        "hr:32": {"type": "string_hi_first", "length": 4, "value": "batch %d" %
                                  (step // 60 % 100)},
                        "hr:36": {"type": "string_low_first", "length": 3, "value": "ok"}}}
    if step == 0:
        # Only the first state holds the set point: the simulator keeps what a later write
        # puts there, since a reload sets only the addresses the state lists.
        boiler["hr"][str(SETPOINT_REGISTER)] = SETPOINT_START
    hi, lo = float_registers(50.0 - s * 0.5)
    mixer = {"hr": {"0": 1400 + (step * 7) % 100, "2": hi, "3": lo}, "co": {"0": 1},
             "di": {"1": 1 if 35 <= s < 55 else 0}}
    return {"press": {"values": press}, "kiln": {"values": kiln},
            "boiler": {"units": {"1": boiler}}, "mixer": {"units": {"1": mixer}}}


def start_plant(sb, con):
    """Everything but the gateway; returns the cloud end."""
    sb.pty_pair("/dev/rs485", "/tmp/kiln-line")
    sb.pty_pair("/dev/rs232", "/tmp/mixer-line")
    plant.write_configuration(sb, PLCS)
    plant.start_daemons(sb)
    con.line("demo", "fake modem (celld) and GPS (locd) daemons up")
    state = plant_state(0)
    plant.ferrox_tcp_plc(sb, FERROX_PORT, state["press"], name="press")
    plant.modbus_plc(sb, "127.0.0.1:%d" % MODBUS_PORT, state["boiler"], name="boiler")
    plant.ferrox_serial_plc(sb, "/tmp/kiln-line", state["kiln"], name="kiln")
    plant.modbus_plc(sb, "/tmp/mixer-line", state["mixer"], name="mixer", rtu=True,
                     baud=int(LINE["baud_rate"]))
    for p in PLCS:
        con.line("demo", "PLC %-6s %-27s serial number %s" % (p.name, KIND[p.name], p.serial))
    cloud = plant.Cloud(sb, plant.shadow_desired(
        *[(p, TAG_PERIOD_S, ALARM_PERIOD_S) for p in PLCS]))
    con.line("demo", "TLS broker on 127.0.0.1:%d and device shadow up: tags every %d s, "
             "alarms every %d s" % (broker.PORT, TAG_PERIOD_S, ALARM_PERIOD_S))
    return cloud


class Scenario:
    """The cloud's two actions, each at its time once telemetry flows (the gateway has then
    subscribed to the shadow and write topics), and what shows that they took effect."""

    def __init__(self, cloud, con, t0):
        self.cloud, self.con, self.t0 = cloud, con, t0
        self.flowing = False
        self.delta_sent = self.write_sent = self.write_reached = self.write_shown = False

    def step(self, now):
        if not self.flowing:
            return
        if not self.delta_sent and now >= self.t0 + DELTA_AT_S:
            delta = {PRESS.tag_key(): DELTA_TAG_PERIOD_S}
            self.con.line("cloud", "shadow delta %s (press tags every %d s)"
                          % (show.value_text(delta), DELTA_TAG_PERIOD_S))
            self.cloud.delta(delta)
            self.delta_sent = True
        if not self.write_sent and now >= self.t0 + WRITE_AT_S:
            request = {"values": {"tag." + SETPOINT_TAG: SETPOINT_WRITTEN}}
            self.con.line("cloud", "write request on %s %s (boiler set point %d -> %d)"
                          % (BOILER.write_topic, show.value_text(request), SETPOINT_START,
                             SETPOINT_WRITTEN))
            self.cloud.shadow.publish(BOILER.write_topic, show.value_text(request), qos=1)
            self.write_sent = True

    def saw(self, t, source, data):
        if source == "telemetry":
            self.flowing = True
            plc, payload = data
            if (plc is BOILER and self.write_reached and not self.write_shown
                    and ('"tag.%s":%d' % (SETPOINT_TAG, SETPOINT_WRITTEN)) in payload):
                self.con.line("demo", "the written set point %d is in the boiler's telemetry"
                              % SETPOINT_WRITTEN, t)
                self.write_shown = True
        elif (source == "plc" and data.get("op") == "set"
              and data.get("addr") == SETPOINT_REGISTER):
            self.write_reached = True


def show_events(feeds, con, scenario):
    events = []
    for feed in feeds:
        events += feed.poll()
    events.sort(key=lambda e: e[0])
    for t, source, text, data in events:
        con.line(source, text, t)
        scenario.saw(t, source, data)
    return events


def watch(sb, cloud, gateway, con, duration):
    """Shows the plant until the duration is over (or a stop signal raises Stop); the exit
    status."""
    t0 = time.time()
    feeds = [sources.SyslogFeed(sb), sources.StdoutFeed(gateway.stdout),
             sources.CloudFeed(cloud, PLCS)] + [sources.PlcLogFeed(sb, p.name) for p in PLCS]
    scenario = Scenario(cloud, con, t0)
    end = t0 + duration if duration else None
    step = 0
    while end is None or time.time() < end:
        time.sleep(TICK_S)
        now = time.time()
        while now >= t0 + step + 1:
            step += 1
            for name, state in plant_state(step).items():
                plant.update_state(sb, name, state)
        show_events(feeds, con, scenario)
        scenario.step(now)
        if gateway.poll() is not None:
            show_events(feeds, con, scenario)
            con.line("demo", "ferrox_master ended by itself, status %s" % gateway.returncode)
            return 1
        if con.closed:
            return 0  # the output was the point of the run: nobody reads it any more
    show_events(feeds, con, scenario)
    if not any(cloud.messages(p.topic) for p in PLCS):
        con.line("demo", "no telemetry reached the broker in %d s" % duration)
        return 1
    return 0


def summary(cloud, con):
    counts = {p.name: len(cloud.messages(p.topic)) for p in PLCS}
    con.line("demo", "%d telemetry messages (%s)" % (
        sum(counts.values()), ", ".join("%s %d" % kv for kv in counts.items())))


def run(duration, con, stopper):
    sb = Sandbox("demo")
    if not os.access(sb.bin("ferrox_master"), os.X_OK):
        con.line("demo", "no ferrox_master program at %s: build it first (bash scripts/demo.sh "
                 "does), or point FERROX_BIN_DIR at its directory" % sb.bin("ferrox_master"))
        return 1
    cloud = None
    status = 1
    try:
        with stopper.held():
            sb.start()
        stopper.check()
        con.line("demo", "router sandbox up (work dir %s)" % sb.workdir)
        con.line("demo", "sources: telemetry = what the broker got from the gateway, gateway = "
                 "its log, received = what it got from the cloud (its standard output), cloud "
                 "= what the cloud sends, shadow = the state it reported, plc = a simulator's "
                 "record of a write")
        cloud = start_plant(sb, con)
        gateway = sb.spawn([sb.bin("ferrox_master")], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        con.line("demo", "starting ferrox_master; %s" % (
            "showing what happens for %d s" % duration if duration else "Ctrl-C stops"))
        status = watch(sb, cloud, gateway, con, duration)
    except Stop:
        pass
    except Exception:
        # A Ctrl-C also reaches the plant's processes; what fails because of it is no fault.
        if stopper.requested is None:
            raise
    finally:
        stopper.stopping = True
        if stopper.requested is not None:
            con.line("demo", "%s received" % signal.Signals(stopper.requested).name)
        if cloud is not None:
            summary(cloud, con)
        con.line("demo", "stopping the plant")
        sb.stop()
    con.line("demo", "stopped: every process ended, sandbox removed")
    return 0 if stopper.requested is not None else status


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--duration", type=int, metavar="SECONDS",
                    default=os.environ.get("DEMO_SECONDS") or "0",
                    help="stop this many seconds after ferrox_master starts (default: "
                         "DEMO_SECONDS, else run until Ctrl-C)")
    args = ap.parse_args()
    if args.duration < 0:
        ap.error("--duration must be 0 (until Ctrl-C) or more")
    if os.geteuid() != 0:
        ap.exit(1, "run.py: run as root (the router sandbox uses mount, network and PID "
                   "namespaces)\n")
    stopper = Stopper().install()
    con = show.Console()
    # The broker's throwaway CA, keys and certificates go to a private temp dir that goes
    # with the demo.
    with stopper.held():
        private = tempfile.mkdtemp(prefix="ferrox-demo-")
    try:
        tempfile.tempdir = private
        return run(args.duration, con, stopper)
    except Stop:
        return 0
    finally:
        stopper.stopping = True
        shutil.rmtree(private, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
