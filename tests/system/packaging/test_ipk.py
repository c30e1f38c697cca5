"""The .ipk files of scripts/package-ipk.sh: opkg's layout and control data as the
Makefile defines them, then installed into an empty router root (with the mipsel
sysroot's libraries) whose programs run under qemu-mipsel in the sandbox: ferrox_master
against the simulated plant, portwatch on a tty event, clockfeed making a sync."""

import io
import json
import os
import shutil
import signal
import subprocess
import tarfile
import time

import pytest

from sdk import (MAKEFILE, PROGRAMS, REPO, SYSROOT, ipk_files, makefile_block, makefile_var,
                 package_depends)
from testbed.plant import (Cloud, Plc, ferrox_tcp_plc, shadow_desired, start_daemons,
                                write_configuration)

QEMU = "/usr/bin/qemu-mipsel"
ROOT = "/tmp/router"  # inside the sandbox
FERROX_PORT = 20412
CONTROL_FIELDS = ["Package", "Version", "Depends", "Source", "Section", "Architecture",
                  "Installed-Size", "Description"]
# Each package's own files (beyond the program), as its install recipe puts them.
PACKAGE_FILES = {
    "ferrox-master": {"./etc/init.d/ferrox": 0o755, "./etc/config/ferrox": 0o600,
                      "./etc/config/ferrox_alarms": 0o600, "./etc/config/orb_assets": 0o600,
                      "./etc/config/orbhub": 0o600,
                      "./lib/upgrade/keep.d/ferrox-master": 0o644},
    "portwatch": {"./etc/hotplug.d/tty/50-portwatch": 0o644},
    "clockfeed": {"./etc/init.d/clockfeed": 0o755, "./etc/uci-defaults/90-clockfeed": 0o755,
                  "./usr/share/clockfeed/ntpclient.config": 0o644},
}


def members(ipk):
    """{name: bytes} of the outer archive's members, and their order."""
    with tarfile.open(ipk, "r:gz") as outer:
        names = [m.name for m in outer.getmembers()]
        return names, {n: outer.extractfile(n).read() for n in names}


def inner(data):
    return tarfile.open(fileobj=io.BytesIO(data), mode="r:gz")


def control_fields(text):
    fields, last = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and last:
            fields[last] += "\n" + line
        else:
            last, _, value = line.partition(": ")
            fields[last] = value
    return fields


@pytest.mark.slow(seconds=5)
@pytest.mark.parametrize("pkg", list(PROGRAMS.values()))
def test_ipk_has_opkg_layout_and_the_makefiles_control_data(pkg):
    names, parts = members(ipk_files()[pkg])
    assert names == ["./debian-binary", "./data.tar.gz", "./control.tar.gz"]
    assert parts["./debian-binary"] == b"2.0\n"
    with inner(parts["./control.tar.gz"]) as ctl:
        files = {m.name: ctl.extractfile(m).read().decode() for m in ctl.getmembers()
                 if m.isfile()}
    control = control_fields(files["./control"])
    assert list(control)[:len(CONTROL_FIELDS)] != [] and set(CONTROL_FIELDS) <= set(control)
    assert control["Package"] == pkg
    assert control["Version"] == f"{makefile_var('PKG_VERSION')}-{makefile_var('PKG_RELEASE')}"
    assert control["Depends"] == ", ".join(["libc"] + package_depends()[pkg])
    assert control["Architecture"] == "mipsel_24kc"
    assert control["Section"] == "utils"
    conffiles = makefile_block(f"Package/{pkg}/conffiles")
    assert files.get("./conffiles") == conffiles, "conffiles as the Makefile lists them"
    assert "default_postinst $0 $@" in files["./postinst"]
    assert "default_prerm $0 $@" in files["./prerm"]

    with inner(parts["./data.tar.gz"]) as data:
        modes = {m.name: m.mode for m in data.getmembers() if m.isfile()}
        sizes = sum(m.size for m in data.getmembers() if m.isfile())
    program = [p for p, k in PROGRAMS.items() if k == pkg][0]
    assert modes == {f"./usr/sbin/{program}": 0o755, **PACKAGE_FILES[pkg]}
    assert int(control["Installed-Size"]) >= sizes


def install_root(sb):
    """The three packages unpacked into an empty root inside the sandbox, as opkg would
    lay them out, with the sysroot's loader and libraries beside them."""
    root = sb.host_path("/tmp") + "/router"
    os.mkdir(root)
    for ipk in ipk_files().values():
        _, parts = members(ipk)
        with inner(parts["./data.tar.gz"]) as data:
            data.extractall(root)
    shutil.copytree(SYSROOT / "lib", root + "/lib", symlinks=True, dirs_exist_ok=True)
    libs = SYSROOT / "usr" / "lib" / "mipsel-linux-gnu"
    os.makedirs(root + "/usr/lib/mipsel-linux-gnu")
    for f in libs.iterdir():
        if ".so" in f.name:
            shutil.copy2(f, root + "/usr/lib/mipsel-linux-gnu/", follow_symlinks=False)
    return root


def qemu(program, *env):
    argv = [QEMU, "-L", ROOT]
    for e in env:
        argv += ["-E", e]
    return argv + [f"{ROOT}/usr/sbin/{program}"]


@pytest.mark.slow(seconds=15)
def test_installed_root_runs_the_gateway_portwatch_and_clockfeed_under_qemu(sandbox):
    sb = sandbox
    assert os.path.exists(QEMU), "qemu-user is missing (scripts/install-deps.sh)"
    install_root(sb)
    assert sb.exists(f"{ROOT}/etc/init.d/ferrox") and sb.exists(f"{ROOT}/lib/ld.so.1")

    # ferrox_master of the root, against a ferrox TCP PLC and the TLS broker.
    plc = Plc("press", "SN-IPK", [dict(tag_id="1", name="n1", access="RO", data_type=3,
                                       address=100)],
              communication_method="tcp_ip", plc_model="fx200", ip_address="127.0.0.1",
              port=FERROX_PORT)
    write_configuration(sb, [plc])
    # qemu's -L root comes first for every path: the root's own /etc/config (the packages'
    # defaults) gets the plant's configuration, as a router would be configured.
    for package in ("ferrox", "ferrox_alarms", "orb_assets", "orbhub"):
        sb.write(f"{ROOT}/etc/config/{package}", sb.read(f"/etc/config/{package}"))
    start_daemons(sb)
    ferrox_tcp_plc(sb, FERROX_PORT, {"values": {"MI:100": -321}})
    cloud = Cloud(sb, shadow_desired((plc, 1, 1)))
    gw = sb.popen(qemu("ferrox_master"))
    try:
        try:
            got = cloud.wait_telemetry(plc, 1, timeout=45)
        except AssertionError as e:
            raise AssertionError(f"{e}; gateway log: {[r.msg for r in sb.syslog()]}") from None
        assert got[0][2]["values"]["tag.1"] == -321, got[0]
    finally:
        gw.send_signal(signal.SIGTERM)
        code = gw.wait(timeout=15)
    assert code == 0, (code, gw.stderr.read())

    # portwatch of the root: the built-in RS485 port arrives.
    sb.write_config("system", "config system 'system'\n\toption enable_hotplug_log '1'\n")
    sb.write("/sys/class/gpio/export", "")
    sb.write("/sys/class/gpio0/direction", "")
    sb.write("/dev/ttyAH0", "")
    event = {"ACTION": "add", "DEVNAME": "ttyAH0", "DEVPATH": "/devices/platform/ttyAH0",
             "MAJOR": "253", "MINOR": "0"}
    pw = sb.run(qemu("portwatch"), env=event, timeout=60)
    assert pw.returncode == 0, pw
    assert pw.stdout == "add ttyAH0 /devices/platform/ttyAH0\n"
    assert sb.readlink("/dev/rs485") == "/dev/ttyAH0"

    # clockfeed of the root: one sync from the modem's time; the clock set is recorded by
    # a mipsel build of the sandbox's settimeofday recorder.
    shim = sb.host_path("/tmp") + "/router/usr/lib/libsettime.so"
    cc = subprocess.run(["mipsel-linux-gnu-gcc", "-O2", "-shared", "-fPIC", "-o", shim,
                         str(REPO / "testbed" / "settime_shim.c")],
                        capture_output=True, text=True, timeout=60)
    assert cc.returncode == 0, cc.stderr
    env = sb.settime_shim()
    sb.write_config("ntpclient", "config ntpclient\n\toption enabled '1'\n"
                    "\toption interval '3600'\n")
    # The fake modem daemon of start_daemons answers with its own clock.
    cf = sb.popen(qemu("clockfeed", "LD_PRELOAD=/usr/lib/libsettime.so",
                       f"FERROX_SETTIME_LOG={env['FERROX_SETTIME_LOG']}"), text=True)
    try:
        end = time.monotonic() + 30
        while not sb.clock_sets() and time.monotonic() < end and cf.poll() is None:
            time.sleep(0.1)
    finally:
        cf.send_signal(signal.SIGTERM)
        cf.wait(timeout=10)
    sets = sb.clock_sets()
    assert sets, cf.stdout.read()
    # The modem's local time of the moment, taken as the system's: within a day of now.
    assert abs(sets[0][1] - time.time()) < 86400, sets
