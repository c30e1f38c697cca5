"""Event intake, the built-in serial ports, USB serial adapters and the adapter path file."""

import pytest

from portwatch_harness import (Event, as_nobody, calls, file_kind, links, messages, prepare, run,
                               uci)

PATH_FILE = "/tmp/USB_to_serial_dev_path"
SERBRIDGE = ("/etc/init.d/serbridge", "restart")
GPIO_EXPORT = "/sys/class/gpio/export"
GPIO_DIRECTION = "/sys/class/gpio0/direction"
DRIVERS = ["ftdi_sio", "ark3116", "belkin_sa", "ch341", "cp210x", "cypress_m8", "ezusb",
           "keyspan", "pl2303", "qcserial", "cdc_acm"]


def base_config(sb, debug="1"):
    sb.write_config("system", "config system 'system'\n"
                    f"\toption enable_hotplug_log '{debug}'\n")
    sb.write_config("velmora", "config velmora 'sys'\n\toption first_login '1'\n")
    sb.write_config("network", "config interface 'lan'\n")


# ---- the built-in RS485 port ------------------------------------------------------------

@pytest.mark.parametrize("major,minor,link_before,node,linked,gpio", [
    ("253", "0", False, True, True, True),
    ("253", "0", True, True, False, False),   # link already there: no GPIO writes either
    ("253", "0", False, False, False, False),  # no device node
    ("253", "1", False, True, False, False),
    ("254", "0", False, True, False, False),
])
def test_rs485_rule(sandbox, major, minor, link_before, node, linked, gpio):
    base_config(sandbox)
    sandbox.write(GPIO_EXPORT, "")
    sandbox.write(GPIO_DIRECTION, "")
    if link_before:
        sandbox.symlink("/dev/ttyOld", "/dev/rs485")
    ev = Event(devname="ttyAH0", major=major, minor=minor, devpath="/devices/platform/ttyAH0",
               make_node=node)
    prepare(sandbox, ev)
    p, recs = run(sandbox, ev)
    assert p.returncode == 0
    assert p.stdout == "add ttyAH0 /devices/platform/ttyAH0\n"
    if linked:
        assert sandbox.readlink("/dev/rs485") == "/dev/ttyAH0"
        assert "RS485 serial device found:  /dev/ttyAH0 -> /dev/rs485." in messages(recs)
    elif link_before:
        assert sandbox.readlink("/dev/rs485") == "/dev/ttyOld"
        assert "RS485 serial device found, but /dev/rs485 already exists." in messages(recs)
    else:
        assert not sandbox.lexists("/dev/rs485")
    assert sandbox.read(GPIO_EXPORT) == ("0" if gpio else "")
    assert sandbox.read(GPIO_DIRECTION) == ("out" if gpio else "")
    if not node and major == "253" and minor == "0":
        assert ("Error: RS485 serial device name found, but /dev/ttyAH0 already exists."
                in messages(recs))
    assert calls(sandbox) == []


# ---- the built-in RS232 converter and the adapter scan ----------------------------------

@pytest.mark.parametrize("devname,product,driver,major,minor,rs232_before,link,scanned", [
    ("ttyUSB0", "403/6001/600", "ftdi_sio", "188", "0", False, "/dev/ttyUSB0", False),
    ("ttyACM0", "4b4/3/0", "cdc_acm", "166", "0", False, "/dev/ttyACM0", False),
    ("ttyUSB1", "403/6001/600", "ftdi_sio", "188", "1", True, None, True),
    ("ttyUSB0", "403/6001/600", "ftdi_sio", "188", "0", True, None, True),
    ("ttyUSB0", "403/6001/600", "ftdi_sio", "189", "0", False, None, False),
    ("ttyUSB1", "403/6001/600", "ftdi_sio", "188", "1", False, None, False),
    ("ttyUSB0", "403/6002/600", "ftdi_sio", "188", "0", False, None, True),  # another FTDI chip
])
def test_rs232_rule_and_scan(sandbox, devname, product, driver, major, minor, rs232_before,
                             link, scanned):
    base_config(sandbox)
    if rs232_before:
        sandbox.symlink("/dev/ttyFirst", "/dev/rs232")
    ev = Event(devname=devname, interface="0", product=product, driver=driver, major=major,
               minor=minor)
    prepare(sandbox, ev)
    p, recs = run(sandbox, ev)
    assert p.returncode == 0
    short = "/".join(product.split("/")[:2])
    assert f"Product {short}\n" in p.stdout
    if link:
        assert sandbox.readlink("/dev/rs232") == link
        assert f"RS232 serial device found:  /dev/{devname} -> /dev/rs232." in messages(recs)
    elif rs232_before:
        assert sandbox.readlink("/dev/rs232") == "/dev/ttyFirst"
        assert ("Symlink rs232 found: 403/6001" in messages(recs)) == (short == "403/6001")
    else:
        assert not sandbox.lexists("/dev/rs232")
    if scanned:
        assert sandbox.read(PATH_FILE) == devname
        assert calls(sandbox) == [SERBRIDGE]
    else:
        assert not sandbox.lexists(PATH_FILE)
        assert calls(sandbox) == []
    refused = "RS232 serial device found, but /dev/rs232 already exists." in messages(recs)
    assert refused == (rs232_before and major == "188" and minor == "0")


@pytest.mark.parametrize("driver", DRIVERS)
def test_adapter_scan_finds_each_driver(sandbox, driver):
    base_config(sandbox)
    sandbox.write(PATH_FILE, "ttyUSB_long_old_name\n")
    ev = Event(devname="ttyUSB3", interface="0", product="67b/2303/300", driver=driver,
               minor="3")
    prepare(sandbox, ev)
    p, _ = run(sandbox, ev)
    assert p.returncode == 0
    assert sandbox.read(PATH_FILE) == "ttyUSB3"  # rewritten whole, no line end
    assert calls(sandbox) == [SERBRIDGE]


TOO_LONG = "Not recording USB serial adapter %s: its name is longer than 15 characters"


@pytest.mark.parametrize("devname,uevent_drivers,content,restarts,message", [
    ("ttyUSB10", ["pl2303"], "ttyUSB10", 1, None),    # the whole name, not ttyUSB1
    ("ttyUSB123456789", ["pl2303"], "ttyUSB123456789", 1, None),  # 15: what the gateway reads
    ("ttyUSB1234567890", ["pl2303"], None, 0, TOO_LONG % "ttyUSB1234567890"),
    ("ttyUSB2", ["cp210x", "ch341"], "ttyUSB2", 2, None),   # each name found counts
    ("ttyUSB2", ["option"], None, 0, None),
    ("ttyUSB2", ["PL2303"], None, 0, None),                 # names are matched exactly
])
def test_adapter_scan_records(sandbox, devname, uevent_drivers, content, restarts, message):
    base_config(sandbox)
    uevent = "".join(f"DRIVER={d}\n" for d in uevent_drivers) + "PRODUCT=1a86/7523/254\n"
    ev = Event(devname=devname, interface="0", uevent=uevent, minor="2")
    prepare(sandbox, ev)
    p, recs = run(sandbox, ev)
    assert p.returncode == 0
    if content is None:
        assert not sandbox.lexists(PATH_FILE)
    else:
        assert sandbox.read(PATH_FILE) == content
    assert calls(sandbox) == [SERBRIDGE] * restarts
    assert [m for m in messages(recs) if m.startswith("Not recording")] == (
        [message] if message else [])


def test_adapter_path_file_never_follows_a_planted_link(sandbox):
    base_config(sandbox)
    sandbox.write("/etc/victim", "precious\n")
    sandbox.symlink("/etc/victim", PATH_FILE)
    ev = Event(devname="ttyUSB3", interface="0", product="67b/2303/300", driver="pl2303")
    prepare(sandbox, ev)
    p, _ = run(sandbox, ev)
    assert p.returncode == 0
    assert sandbox.read("/etc/victim") == "precious\n"
    assert file_kind(sandbox, PATH_FILE) == ("regular file", 0, 0o644)
    assert sandbox.read(PATH_FILE) == "ttyUSB3"


# What another local user leaves at the path before the first adapter is plugged in.
PLANT = {
    "file": "fd = os.open(P, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)\n"
            "os.fchmod(fd, 0o666)\nos.write(fd, b'ttyS9')\n",
    "fifo": "os.mkfifo(P, 0o666)\n",
    "link": "fd = os.open('/tmp/mine', os.O_WRONLY | os.O_CREAT, 0o666)\n"
            "os.fchmod(fd, 0o666)\nos.write(fd, b'ttyS9')\nos.symlink('/tmp/mine', P)\n",
}
REWRITE = "import sys\nwith open(sys.argv[1], 'r+') as f:\n    f.write('ttyS9')\n"


@pytest.mark.parametrize("plant", sorted(PLANT))
def test_adapter_path_file_of_another_user_is_replaced(sandbox, plant):
    base_config(sandbox)
    made = as_nobody(sandbox, f"import os\nP = {PATH_FILE!r}\n" + PLANT[plant])
    assert made.returncode == 0, made.stderr
    ev = Event(devname="ttyUSB3", interface="0", product="67b/2303/300", driver="pl2303")
    prepare(sandbox, ev)
    p, _ = run(sandbox, ev, timeout=10)  # a FIFO opened for writing would block for ever
    assert p.returncode == 0
    assert file_kind(sandbox, PATH_FILE) == ("regular file", 0, 0o644)
    assert sandbox.read(PATH_FILE) == "ttyUSB3"
    assert calls(sandbox) == [SERBRIDGE]
    # The other user can no longer steer the gateway's adapter to a tty of its choice.
    again = as_nobody(sandbox, REWRITE, PATH_FILE)
    assert again.returncode != 0 and "PermissionError" in again.stderr
    assert sandbox.read(PATH_FILE) == "ttyUSB3"


def test_adapter_path_blocked_by_a_directory_is_reported(sandbox):
    base_config(sandbox)
    made = as_nobody(sandbox, f"import os\nos.mkdir({PATH_FILE!r})\n"
                              f"open({PATH_FILE + '/x'!r}, 'w').close()\n")
    assert made.returncode == 0, made.stderr
    ev = Event(devname="ttyUSB3", interface="0", product="67b/2303/300", driver="pl2303")
    prepare(sandbox, ev)
    p, recs = run(sandbox, ev)
    assert p.returncode == 0
    assert ("Failed to record the USB serial adapter in /tmp/USB_to_serial_dev_path: "
            "Is a directory") in messages(recs)
    # No temporary file is left behind.
    assert [n for n in sandbox.listdir("/tmp") if n.startswith("USB_to_serial_dev_path.")] == []


# ---- event intake ---------------------------------------------------------------------

@pytest.mark.parametrize("action,devname", [
    ("remove", "ttyUSB0"), ("change", "ttyUSB0"), (None, "ttyUSB0"), ("Add", "ttyUSB0"),
    ("add", "console"), ("add", "ptmx"), ("add", None),
])
def test_events_that_are_ignored(sandbox, action, devname):
    base_config(sandbox)
    sandbox.write(GPIO_EXPORT, "")
    ev = Event(devname=devname, action=action, interface="4", product="1bc7/1201/0")
    prepare(sandbox, ev)
    p, recs = run(sandbox, ev)
    assert p.returncode == 0
    assert p.stdout == f"{action or '(null)'} {devname or '(null)'} {ev.path()}\n"
    assert calls(sandbox) == []
    assert sandbox.listdir("/dev").count("modem_cmd") == 0
    assert "module" not in uci(sandbox, "system")
    assert not [r for r in recs if "first login" in r.msg or "Product" in r.msg]


def test_product_with_release_and_ids(sandbox):
    base_config(sandbox)
    sandbox.write_config("velmora", "config velmora 'sys'\n\toption first_login '0'\n")
    ev = Event(devname="ttyUSB2", interface="2", product="5c6/9215/318", minor="2")
    prepare(sandbox, ev)
    p, recs = run(sandbox, ev)
    assert p.returncode == 0
    assert "Product VID/PID: 5c6/9215" in messages(recs)
    module = dict(uci(sandbox, "system")["module"][1])
    assert (module["name"], module["vid"], module["pid"]) == ("Quectel LTE EC20", "05C6", "9215")
    assert "Product 5c6/9215\n" in p.stdout


def test_unknown_product_only_scans_and_prints(sandbox):
    base_config(sandbox)
    ev = Event(devname="ttyUSB0", interface="0", product="1234/5678/100", driver="option")
    prepare(sandbox, ev)
    p, _ = run(sandbox, ev)
    assert p.returncode == 0
    assert p.stdout.splitlines()[1:] == ["Product 1234/5678"]
    assert calls(sandbox) == []
    assert links(sandbox, "/dev/modem_cmd", "/dev/rs232") == {}


@pytest.mark.parametrize("uevent,devpath,status", [
    ("DRIVER=option\nTYPE=0/0/0\n", None, 1),                     # no PRODUCT: fatal
    ("DRIVER=option\nPRODUCT=/9215/0\n", None, 1),
    (None, "/devices/virtual/tty/ttyUSB0", 0),                    # not a USB interface
    (None, "/devices/platform/ehci/usb1/1-1/1-1:1.7/ttyUSB0", 0),  # no uevent file there
])
def test_malformed_usb_events(sandbox, uevent, devpath, status):
    base_config(sandbox)
    ev = Event(devname="ttyUSB0", interface="0", uevent=uevent or "PRODUCT=1bc7/1201/0\n",
               devpath=devpath)
    prepare(sandbox, ev)
    if devpath is None:
        sandbox.write("/sys/devices/platform/ehci/usb1/1-1/1-1:1.0/uevent", uevent)
    p, _ = run(sandbox, ev)
    assert p.returncode == status
    assert calls(sandbox) == []
    assert "Product" not in p.stdout


@pytest.mark.parametrize("devname,devpath", [
    ("ttyX/../../etc/victim", None),
    ("ttyUSB0", "/devices/../../etc/ehci/1-1:1.4/ttyUSB0"),
])
def test_outside_names_cannot_steer_paths(sandbox, devname, devpath):
    base_config(sandbox)
    sandbox.mkdir("/dev/ttyX")
    sandbox.write("/etc/victim", "")
    sandbox.write("/etc/ehci/1-1:1.4/uevent", "PRODUCT=1bc7/1201/0\nDRIVER=pl2303\n")
    ev = Event(devname=devname, interface="4", product="1bc7/1201/0", devpath=devpath)
    prepare(sandbox, ev)
    p, recs = run(sandbox, ev)
    assert p.returncode == 0
    assert calls(sandbox) == []
    assert not sandbox.lexists("/dev/modem_cmd")
    assert [r.msg for r in recs if r.msg.startswith("Ignoring tty event")]
