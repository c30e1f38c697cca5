"""A simulated plant around ferrox_master in one sandbox: UCI configuration of the PLCs, the
TLS broker with the cloud's end of the link (shadow and telemetry), the fake modem and GPS
daemons and the PLC simulators. Used by the polling system tests and by the demo."""

import json
import os
import subprocess
import time

from testbed import broker

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
PY = "/usr/bin/python3"
DEVICE_ID = "router-7"
TELEMETRY_FILTER = "v1/device/+/asset/+/tag"
FERROX_PLC = os.path.join(REPO, "testbed", "ferrox_plc.py")
MODBUS_PLC = os.path.join(REPO, "testbed", "modbus_plc.py")


# ---- configuration -------------------------------------------------------------------------

def uci(section_type, section_name, **options):
    lines = ["config %s '%s'" % (section_type, section_name)]
    lines += ["\toption %s '%s'" % (k, v) for k, v in options.items() if v is not None]
    return "\n".join(lines) + "\n\n"


class Plc:
    """One PLC with its asset, tags and alarm tags.
    tags: list of dicts of tag options; alerts: list of dicts of alarm tag options."""

    def __init__(self, name, serial, tags, alerts=(), gps=0, **device):
        self.name, self.serial, self.tags, self.alerts, self.gps = name, serial, tags, alerts, gps
        self.device = dict(enabled=1, timeout=1, poll_retry=0, **device)

    @property
    def topic(self):
        return "v1/device/%s/asset/%s/tag" % (DEVICE_ID, self.serial)

    @property
    def write_topic(self):
        return "v1/device/%s/toasset/%s/tag" % (DEVICE_ID, self.serial)

    def tag_key(self):
        return "asset.%s.tag.publish.interval.sec" % self.serial

    def alert_key(self):
        return "asset.%s.alert.publish.interval.sec" % self.serial


def write_configuration(sb, plcs, quec_services=0, general=None):
    """general: further options of orb_assets' general_settings (the cloud link's)."""
    ferrox, assets, alarms = "", uci("general_settings", "general_settings",
                                     mqtt_host="127.0.0.1", orb_device_id=DEVICE_ID,
                                     **(general or {})), ""
    for i, p in enumerate(plcs):
        sec = "sec%d" % i
        ferrox += uci("plc_device", "plc%d" % i, name=p.name, section_id=sec,
                      serial_number=p.serial, **p.device)
        assets += uci("asset", "asset%d" % i, plc_name=p.name, asset_name=p.name + " asset",
                      id="asset-%d" % i, section_id=sec, gps=p.gps, getdata_enabled=1)
        for j, t in enumerate(p.tags):
            assets += uci("tag_" + sec, "t%d_%d" % (i, j), **t)
        for j, a in enumerate(p.alerts):
            alarms += uci("alert_" + sec, "a%d_%d" % (i, j), **a)
    sb.write_config("ferrox", ferrox)
    sb.write_config("orb_assets", assets)
    sb.write_config("ferrox_alarms", alarms)
    sb.write_config("orbhub", uci("general_settings", "general_settings",
                                  quec_services=quec_services))


# ---- the cloud -----------------------------------------------------------------------------

class Cloud:
    """The TLS broker and the shadow emulator of the testbed; the emulator also records the
    telemetry of every PLC."""

    def __init__(self, sb, desired):
        certs = broker.make_certs()
        broker.install_client_files(sb, certs)
        self.broker = broker.Broker(sb, certs).start()
        self.shadow = broker.ShadowEmulator(sb, certs, DEVICE_ID, desired=desired,
                                            record=[TELEMETRY_FILTER]).start()

    def delta(self, state):
        self.shadow.delta(state)

    def get_data(self, plc):
        self.shadow.publish(plc.write_topic, json.dumps({"values": {"$sys$.opcode": "GET_DATA"}}),
                            qos=1)

    def messages(self, topic=None):
        return self.shadow.messages(topic)

    def telemetry(self, plc, since=0.0):
        """(arrival time, raw text, parsed document) of the PLC's telemetry messages."""
        return [(m.t, m.payload, json.loads(m.payload))
                for m in self.messages(plc.topic) if m.t >= since]

    def wait_telemetry(self, plc, count, timeout, since=0.0):
        def enough():
            got = self.telemetry(plc, since)
            return got if len(got) >= count else None
        return wait_for(enough, timeout, "%d telemetry messages of %s" % (count, plc.name),
                        lambda: [m.topic for m in self.messages()])


def shadow_desired(*periods):
    """periods: (plc, tags_period, alarms_period) triples."""
    desired = {}
    for plc, tags, alarms in periods:
        desired[plc.tag_key()] = tags
        desired[plc.alert_key()] = alarms
    return desired


# ---- the rest of the plant -----------------------------------------------------------------

def start_daemons(sb, celld=True, locd=True, celld_args=(), locd_args=()):
    procs = []
    if celld:
        procs.append(sb.spawn([PY, os.path.join(REPO, "testbed", "fake_celld.py"), *celld_args]))
    if locd:
        procs.append(sb.spawn([PY, os.path.join(REPO, "testbed", "fake_locd.py"), *locd_args]))
    for p, path in zip(procs, [s for s, on in (("/tmp/celld.sock", celld),
                                               ("/tmp/locd.sock", locd)) if on]):
        wait_for(lambda: sb.exists(path), 5, path)
    return procs


def ferrox_tcp_plc(sb, port, state, name="fx"):
    sb.write("/tmp/%s.json" % name, json.dumps(state))
    p = sb.spawn([PY, FERROX_PLC, "--tcp", "127.0.0.1:%d" % port, "--state",
                  "/tmp/%s.json" % name, "--log", "/tmp/%s.log" % name])
    wait_port(sb, port)
    return p


def ferrox_serial_plc(sb, line_end, state, name="fxs"):
    sb.write("/tmp/%s.json" % name, json.dumps(state))
    return sb.spawn([PY, FERROX_PLC, "--serial", line_end, "--state", "/tmp/%s.json" % name,
                     "--log", "/tmp/%s.log" % name])


def modbus_plc(sb, where, state, name="mb", rtu=False, baud=None, extra=()):
    """extra: further simulator arguments (--max-registers, --frame-log)."""
    sb.write("/tmp/%s.json" % name, json.dumps(state))
    argv = [PY, MODBUS_PLC, "--rtu" if rtu else "--tcp", where, "--state", "/tmp/%s.json" % name,
            "--log", "/tmp/%s.log" % name] + (["--baud", str(baud)] if baud else []) + list(extra)
    p = sb.spawn(argv)
    if not rtu:
        wait_port(sb, int(where.rsplit(":", 1)[1]))
    else:
        time.sleep(0.5)  # the server opens its end of the line
    return p


def update_state(sb, name, state):
    """Rewrites a simulator's state file in one step (the simulator re-reads it)."""
    path = "/tmp/%s.json" % name
    sb.write(path + ".new", json.dumps(state))
    os.rename(sb.host_path(path + ".new"), sb.host_path(path))


def plc_log(sb, name):
    try:
        text = sb.read("/tmp/%s.log" % name)
    except (FileNotFoundError, OSError):
        return []
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def wait_port(sb, port, timeout=5):
    def listening():
        # A socket of our port (local address) that listens (state 0A): the connections of
        # an earlier listener on the port stay in the table for a minute after it is gone.
        r = sb.run(["cat", "/proc/net/tcp"], timeout=5)
        rows = [line.split() for line in r.stdout.splitlines()[1:]]
        return any(len(f) > 3 and f[1].endswith(":%04X" % port) and f[3] == "0A" for f in rows)
    wait_for(listening, timeout, "port %d listening" % port)


def start_gateway(sb, env=None):
    return sb.spawn([sb.bin("ferrox_master")], env=env)


# ---- a wall clock that the test steps ------------------------------------------------------

CLOCK_SHIFT_FILE = "/tmp/clock-shift"  # inside the sandbox
CLOCK_SHIFT_LIB = "libferrox_clock_shift.so"  # testbed/clock_shift_shim.c, built by CMake


def clock_shift_env(sb):
    """Environment that runs a program on a wall clock shifted by what shift_clock set (0 at
    first); its monotonic clock stays the machine's. Fails the test when the shim is not
    built. A program run under the emulator (the static musl build loads nothing) gets the
    shim built for this machine in the emulator, which makes the program's clock calls
    through this machine's C library."""
    import pytest
    if sb.emulated():
        lib = "/run/testbed/" + CLOCK_SHIFT_LIB  # the work dir's rec/
        built = os.path.join(sb.workdir, "rec", CLOCK_SHIFT_LIB)
        if not os.path.exists(built):
            cc = subprocess.run(["cc", "-O2", "-Wall", "-Werror", "-shared", "-fPIC", "-o", built,
                                 os.path.join(HERE, "clock_shift_shim.c"), "-ldl"],
                                capture_output=True, text=True, timeout=60)
            assert cc.returncode == 0, cc.stderr
    else:
        lib = os.path.normpath(os.path.join(os.path.dirname(sb.bin("ferrox_master")), "..",
                                            "lib", CLOCK_SHIFT_LIB))
        if not os.path.exists(lib):
            pytest.fail("clock shift shim not built: %s" % lib, pytrace=False)
    if not sb.exists(CLOCK_SHIFT_FILE):
        shift_clock(sb, 0)
    return {"LD_PRELOAD": lib, "FERROX_CLOCK_SHIFT_FILE": CLOCK_SHIFT_FILE}


def shift_clock(sb, seconds):
    """Sets the shift of every clock_shift_env program's wall clock, in one step: they see it
    within 20 ms."""
    sb.write(CLOCK_SHIFT_FILE + ".new", "%r\n" % float(seconds))
    os.rename(sb.host_path(CLOCK_SHIFT_FILE + ".new"), sb.host_path(CLOCK_SHIFT_FILE))


PID_FILE = "/var/run/ferrox_master.pid"
START_PAUSE_S = 2.0  # the gateway's pause from writing its pid file to loading


def pid_file_written(sb):
    """When the gateway wrote its pid file (its start-up pause begins then), or None."""
    try:
        return os.stat(sb.host_path(PID_FILE)).st_mtime
    except FileNotFoundError:
        return None


def wait_for(probe, timeout, what, context=None):
    deadline = time.monotonic() + timeout
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() >= deadline:
            extra = "" if context is None else ": %r" % (context(),)
            raise AssertionError("timed out after %ss waiting for %s%s" % (timeout, what, extra))
        time.sleep(0.1)


def values(doc):
    return doc["values"]
