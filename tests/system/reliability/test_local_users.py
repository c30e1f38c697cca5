"""Another user of the router, and hostile values, against the real ferrox_master: a planted
adapter path file or line lock file, and cloud writes whose values do not fit their tags.
The attacker is uid 65534 inside the sandbox."""

import json
import os
import time

import pytest

from testbed.plant import (ferrox_serial_plc, ferrox_tcp_plc, modbus_plc, plc_log,
                                shadow_desired, start_daemons, start_gateway, wait_for,
                                write_configuration)

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
USB_FILE = "/tmp/USB_to_serial_dev_path"
REFUSED = "FERROX: USB device path file refused"


def as_nobody(sb, script):
    r = sb.run(NOBODY + ["sh", "-c", script], timeout=10)
    assert r.returncode == 0, r


def usb_plant(sb, kit):
    """A ferrox TCP PLC beside a ferrox serial PLC on a USB adapter (ttyUSB0)."""
    press = kit.ferrox_tcp("press", "SN-TCP", [kit.ftag("1", 3, 100)])
    pump = kit.ferrox_serial("pump", "SN-USB", [kit.ftag("1", 3, 100)], device="usb")
    sb.pty_pair("/dev/ttyUSB0", "/tmp/usb-plc")
    sb.pty_pair("/dev/ttyUSB1", "/tmp/other-tty")  # where an attacker would send the frames
    write_configuration(sb, [press, pump])
    start_daemons(sb)
    ferrox_tcp_plc(sb, kit.FERROX_PORT, {"values": {"MI:100": 5}}, name="fx")
    ferrox_serial_plc(sb, "/tmp/usb-plc", {"values": {"MI:100": 7}}, name="u0")
    cloud = kit.CloudEnd(sb, shadow_desired((press, 1, 0), (pump, 1, 0)))
    return press, pump, cloud


@pytest.mark.parametrize("plant", ["own file", "fifo", "link to a secret"])
def test_a_planted_adapter_path_file_is_refused_without_echo(sandbox, plant_kit, plant):
    sb = sandbox
    sb.write("/etc/secret", "ttyUSB1-TOPSECRET", mode=0o600)
    if plant == "own file":
        # Made before the first adapter event, so that it would stay the attacker's.
        as_nobody(sb, "printf ttyUSB1 > %s" % USB_FILE)
    elif plant == "fifo":
        as_nobody(sb, "mkfifo %s" % USB_FILE)
    else:
        as_nobody(sb, "ln -s /etc/secret %s" % USB_FILE)
    press, pump, cloud = usb_plant(sb, plant_kit)
    start_gateway(sb)
    # Nothing blocks the loader: the broker is reached and the TCP PLC is polled.
    wait_for(lambda: cloud.telemetry(press), 30, "telemetry of the TCP PLC")
    sb.wait_syslog(lambda r: REFUSED in r.msg, timeout=20)
    assert not [r for r in sb.syslog() if "TOPSEC" in r.msg]
    assert cloud.telemetry(pump) == []
    # The hotplug handler then writes the file as root (a new file, renamed over the path):
    # the serial PLC is found at the next attempt.
    sb.remove(USB_FILE)
    sb.write(USB_FILE + ".new", "ttyUSB0")
    sb.run(["mv", USB_FILE + ".new", USB_FILE], timeout=5)
    wait_for(lambda: [d for d in cloud.telemetry(pump) if d["values"] == {"tag.1": "7"}], 30,
             "telemetry over the adapter")
    # No frame ever went to the tty an attacker named.
    other = sb.host_path("/tmp/other-tty")
    fd = os.open(other, os.O_RDONLY | os.O_NONBLOCK)
    try:
        try:
            got = os.read(fd, 4096)
        except BlockingIOError:
            got = b""
    finally:
        os.close(fd)
    assert got == b""


def test_a_lock_file_of_another_user_is_removed_and_a_long_wait_is_reported(sandbox, plant_kit):
    sb = sandbox
    kiln = plant_kit.ferrox_serial("kiln", "SN-232", [plant_kit.ftag("1", 3, 100)])
    sb.pty_pair("/dev/rs232", "/tmp/plc232")
    write_configuration(sb, [kiln])
    start_daemons(sb)
    ferrox_serial_plc(sb, "/tmp/plc232", {"values": {"MI:100": 3}})
    cloud = plant_kit.CloudEnd(sb, shadow_desired((kiln, 1, 0)))
    start_gateway(sb)
    # Once the start-up clean-up of lock files is over: made as the other user between two
    # of the poller's cycles (an exclusive create, retried until the line is free).
    sb.wait_syslog("FERROX: serial device thread started [kiln]", timeout=30)
    as_nobody(sb, "set -C; i=0; until : > /tmp/rs232-lock; do i=$((i+1)); "
                  "[ $i -lt 500 ] || exit 1; sleep 0.01; done 2>/dev/null")
    sb.wait_syslog(lambda r: "FERROX: lock file /tmp/rs232-lock was not root's own, removed"
                   in r.msg, timeout=30)
    first = wait_for(lambda: cloud.telemetry(kiln), 30, "telemetry despite the planted lock")
    # A lock of root's (another root program on the line) is honoured, but not in silence.
    lock = sb.host_path("/tmp/rs232-lock")
    taken = None
    deadline = time.monotonic() + 10
    while taken is None and time.monotonic() < deadline:
        try:
            os.close(os.open(lock, os.O_CREAT | os.O_EXCL | os.O_RDONLY))
            taken = time.time()
        except FileExistsError:
            time.sleep(0.02)
    assert taken, "the lock was never free"
    report = sb.wait_syslog(lambda r: "FERROX: serial line lock /tmp/rs232-lock held elsewhere"
                            in r.msg, timeout=45)
    assert report.time - taken >= 29
    count = len(cloud.telemetry(kiln))
    os.remove(lock)
    wait_for(lambda: len(cloud.telemetry(kiln)) > count, 15, "telemetry after the lock")
    assert first


def test_cloud_values_that_do_not_fit_their_tag_are_refused(sandbox, plant_kit):
    sb = sandbox
    tags = [dict(plant_kit.mtag("s", "16bit_int_hi_first", 1), access="RW"),
            dict(plant_kit.mtag("u", "16bit_uint_hi_first", 2), access="RW"),
            dict(plant_kit.mtag("ok", "16bit_int_hi_first", 3), access="RW")]
    boiler = plant_kit.modbus_tcp("boiler", "SN-MB", tags)
    write_configuration(sb, [boiler])
    start_daemons(sb)
    modbus_plc(sb, "127.0.0.1:%d" % plant_kit.MODBUS_PORT,
               {"units": {"1": {"hr": {"1": 450, "2": 450, "3": 0}}}}, name="mb")
    cloud = plant_kit.CloudEnd(sb, shadow_desired((boiler, 3600, 0)))
    start_gateway(sb)
    wait_for(lambda: cloud.telemetry(boiler), 30, "first telemetry")
    bad = [("s", "abc"), ("s", {"set": 520}), ("s", [520]), ("s", True), ("s", 70000),
           ("s", 12.5), ("u", -1), ("u", 65536)]
    for n, (tag, value) in enumerate(bad):
        # The good tag of the same request still goes.
        cloud.shadow.publish(boiler.write_topic, json.dumps(
            {"values": {"tag." + tag: value, "tag.ok": 100 + n}}), qos=1)
        wait_for(lambda: (3, [100 + n]) in writes(sb), 20, "the good write %d" % n)
    assert [w for w in writes(sb) if w[0] != 3] == []
    refused = [r.msg for r in sb.syslog() if "refused, value" in r.msg]
    assert len(refused) == len(bad), refused
    assert "FERROX: write to PLC [boiler] tag [s] refused, value \"abc\" does not fit the tag" \
        in refused[0]
    # Counted in the status file, apart from the writes that went.
    wait_for(lambda: json.loads(sb.read("/var/run/ferrox/status.json"))["plcs"][0]["tag_writes"]
             == {"done": len(bad), "failed": 0, "refused": len(bad), "dropped": 0,
                 "results_sent": 0}, 10,
             "the refusals counted")
    # What fits still goes: a text holding a whole number, and the unsigned range's top.
    cloud.shadow.publish(boiler.write_topic, json.dumps({"values": {"tag.s": "-7",
                                                                    "tag.u": 65535}}), qos=1)
    wait_for(lambda: (2, [65535]) in writes(sb), 20, "the unsigned write")
    assert (1, [65529]) in writes(sb)  # -7 as the register's 16 bits


def writes(sb):
    return [(r["addr"], r["values"]) for r in plc_log(sb, "mb") if r["op"] == "set"]
