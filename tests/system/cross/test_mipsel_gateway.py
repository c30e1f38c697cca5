"""The mipsel ferrox_master, run under qemu-mipsel, against the same plant as the native one:
a ferrox TCP PLC, a Modbus TCP PLC and a Modbus RTU PLC on a pty line, the TLS broker with
the shadow, the fake modem and GPS daemons. Both must deliver the same telemetry, byte for
byte but the time stamp. Two builds: glibc (scripts/cross-mipsel.sh, with Debian's mipsel
libraries) and musl, the router's own C library (scripts/musl-mipsel.sh, static)."""

import os
import re
import subprocess
import time

import pytest

from testbed.plant import (Cloud, Plc, REPO, ferrox_tcp_plc, modbus_plc, shadow_desired,
                                start_daemons, wait_for, write_configuration)

BUILD = os.environ.get("FERROX_MIPSEL_BUILD_DIR", os.path.join(REPO, "build-mipsel"))
SYSROOT = os.environ.get("FERROX_MIPSEL_SYSROOT",
                         os.path.join(REPO, "build-mipsel-sysroot", "root"))
MUSL_BUILD = os.environ.get("FERROX_MUSL_BUILD_DIR", os.path.join(REPO, "build-musl"))
QEMU = "/usr/bin/qemu-mipsel"
FERROX_PORT = 20256
MODBUS_PORT = 1502
LINE = dict(baud_rate="115200", databits="8", parity="none", stopbits="1")
MESSAGES = 2  # per PLC and run: the first carries every alert, the second only changes


def ftag(tag_id, data_type, address):
    return dict(tag_id=tag_id, name="n" + tag_id, access="RW", data_type=data_type,
                address=address)


def mtag(tag_id, fmt, address, read_function=3):
    return dict(tag_id=tag_id, name="n" + tag_id, access="RW", data_type=fmt, address=address,
                read_function=read_function, write_function=6)


def alert(index, address, severity, data_type):
    return dict(index=index, name="al" + index, severity=severity, data_type=data_type,
                address=address)


# Every value kind with its sign and width limits: byte order and float formatting are
# what a foreign CPU and C library get wrong.
PLCS = [
    Plc("press", "SN-FX", [ftag("1", 1, 5), ftag("2", 3, 100), ftag("3", 5, 8),
                           ftag("4", 7, 7), ftag("5", 16, 9), ftag("6", 7, 11)],
        [alert("1", 20, "MAJOR", 1), alert("2", 21, "CRITICAL", 1)], gps=1,
        communication_method="tcp_ip", plc_model="fx200", ip_address="127.0.0.1",
        port=FERROX_PORT),
    Plc("boiler", "SN-MB", [mtag("10", "16bit_int_hi_first", 0),
                            mtag("11", "32bit_float1234", 2),
                            mtag("12", "8bit_uint", 0, read_function=1),
                            mtag("13", "32bit_uint1234", 4, read_function=4),
                            mtag("14", "32bit_int1234", 6)],
        [alert("1", 3, "WARNING", 2), alert("2", 4, "MAJOR", 2)],
        communication_method="tcp_ip", plc_model="modbus_slave", ip_address="127.0.0.1",
        port=MODBUS_PORT),
    Plc("dosing", "SN-RTU", [mtag("20", "16bit_uint_low_first", 0),
                             mtag("21", "32bit_float1234", 2)],
        [alert("1", 0, "MINOR", 2)],
        communication_method="serial", plc_model="modbus_slave", serial_device="rs485",
        modbus_device_id=1, **LINE),
]
FERROX_VALUES = {"MB:5": 1, "MI:100": -32768, "ML:8": -2147483648, "MF:7": -12.5,
                 "DW:9": 4294967295, "MF:11": 3.0e-5, "MB:20": 1, "MB:21": 0}
MODBUS_TCP_UNITS = {"1": {"hr": {"0": 0x8000, "2": 0xC120, "3": 0, "6": 0x8000, "7": 1},
                          "co": {"0": 1}, "ir": {"4": 0xFFFF, "5": 0xFFFE},
                          "di": {"3": 1, "4": 0}}}
MODBUS_RTU_UNITS = {"1": {"hr": {"0": 0x3412, "2": 0x4049, "3": 0x0FDB}, "di": {"0": 1}}}
TS = re.compile(r'^\{"ts":"([0-9]+)",')


def elf_head(binary):
    """The ELF header, asserted to be a 32-bit little-endian MIPS file (machine 8), not a
    native binary by mistake; with the program headers' count and place."""
    with open(binary, "rb") as f:
        head = f.read(52)
    assert head[:6] == b"\x7fELF\x01\x01" and head[18:20] == b"\x08\x00", head
    return head


def program_header_types(binary):
    head = elf_head(binary)
    phoff = int.from_bytes(head[28:32], "little")
    phentsize = int.from_bytes(head[42:44], "little")
    phnum = int.from_bytes(head[44:46], "little")
    with open(binary, "rb") as f:
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    return [int.from_bytes(table[i * phentsize:i * phentsize + 4], "little")
            for i in range(phnum)]


PT_INTERP = 3


def mipsel_argv(libc, program="ferrox_master"):
    """qemu-mipsel and the program of the libc's build: the glibc one with the sysroot's
    loader and libraries, the musl one static. Fails when the build is missing (only
    FERROX_NO_CROSS=1, or FERROX_MUSL=0 for the musl one, says it was left out on purpose)."""
    if os.environ.get("FERROX_NO_CROSS") == "1":
        pytest.skip("FERROX_NO_CROSS=1: no mipsel build in this run")
    if libc == "glibc":
        binary = os.path.join(BUILD, "bin", program)
        needed = [(binary, "the mipsel %s (run scripts/cross-mipsel.sh)" % program),
                  (os.path.join(SYSROOT, "lib", "ld.so.1"), "the mipsel sysroot")]
    else:
        if os.environ.get("FERROX_MUSL") == "0":
            pytest.skip("FERROX_MUSL=0: no musl build in this run")
        binary = os.path.join(MUSL_BUILD, "bin", program)
        needed = [(binary, "the musl mipsel %s (run scripts/musl-mipsel.sh)" % program)]
    for path, what in needed + [(QEMU, "qemu-mipsel")]:
        assert os.path.exists(path), "missing %s: %s" % (what, path)
    # The musl build must not load anything (a glibc loader would mean the wrong build).
    static = PT_INTERP not in program_header_types(binary)
    assert static == (libc == "musl"), (binary, "static" if static else "dynamic")
    return [QEMU, "-L", SYSROOT, binary] if libc == "glibc" else [QEMU, binary]


def run_gateway(sb, cloud, argv, timeout):
    """Runs one gateway until every PLC has sent MESSAGES messages; stops it and returns
    ({serial: [raw payload, ...]}, its syslog records). A gateway that ends fails the test
    at once."""
    since = time.time()
    first_record = len(sb.syslog())
    gw = sb.spawn(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def enough():
        if gw.poll() is not None:
            raise AssertionError("%s ended with %s: %s" % (argv, gw.returncode, gw.stderr.read()))
        # By time stamp, not arrival: a message of the run before may still be on its way.
        got = {p.serial: [raw for _, raw, doc in cloud.telemetry(p)
                          if int(doc["ts"]) >= since * 1000] for p in PLCS}
        return got if all(len(m) >= MESSAGES for m in got.values()) else None

    try:
        got = wait_for(enough, timeout, "%d messages of every PLC" % MESSAGES,
                       lambda: [m.topic for m in cloud.messages()])
    finally:
        gw.kill()
        gw.wait(10)
    return ({serial: msgs[:MESSAGES] for serial, msgs in got.items()},
            sb.syslog()[first_record:])


def without_ts(raw):
    assert TS.match(raw), raw
    return TS.sub('{"ts":"",', raw, count=1)


@pytest.mark.parametrize("libc", ["glibc", "musl"])
def test_mipsel_gateway_sends_the_native_telemetry(sandbox, libc):
    sb = sandbox
    argv = mipsel_argv(libc)
    sb.pty_pair("/dev/rs485", "/tmp/plc485")
    write_configuration(sb, PLCS)
    start_daemons(sb)
    ferrox_tcp_plc(sb, FERROX_PORT, {"values": FERROX_VALUES})
    modbus_plc(sb, "127.0.0.1:%d" % MODBUS_PORT, {"units": MODBUS_TCP_UNITS}, name="mbt")
    modbus_plc(sb, "/tmp/plc485", {"units": MODBUS_RTU_UNITS}, name="mbr", rtu=True)
    cloud = Cloud(sb, shadow_desired(*[(p, 1, 1) for p in PLCS]))

    native, native_log = run_gateway(sb, cloud, [sb.bin("ferrox_master")], timeout=30)
    # The native run shows the plant works: every tag and alert of every PLC was read.
    for p in PLCS:
        first = native[p.serial][0]
        for key in ["tag." + t["tag_id"] for t in p.tags] + \
                   ["alert." + a["index"] for a in p.alerts]:
            assert '"%s":' % key in first, (key, first)
    # The emulated CPU is many times slower: its start-up and TLS handshake take longer.
    mipsel, mipsel_log = run_gateway(sb, cloud, argv, timeout=90)

    for p in PLCS:
        assert [without_ts(m) for m in mipsel[p.serial]] == \
               [without_ts(m) for m in native[p.serial]], p.serial
    # The log names the program as natively (a C library may have no default of its own).
    native_idents = {(r.ident, r.facility) for r in native_log}
    assert native_idents == {("ferrox_master", 1)}, native_idents
    assert {(r.ident, r.facility) for r in mipsel_log} == native_idents
    # The time stamps are the emulated system's clock in milliseconds, as natively.
    for p in PLCS:
        ms = int(TS.match(mipsel[p.serial][-1]).group(1))
        assert abs(ms / 1000 - time.time()) < 60, (p.serial, ms)
