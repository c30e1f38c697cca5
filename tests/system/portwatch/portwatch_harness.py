"""Runs the real portwatch in the router sandbox for one tty event and reads back what it did."""

import dataclasses
import os
import shlex
import subprocess

USB_BASE = "/devices/platform/ehci/usb1/1-1"
INIT_SCRIPTS = ("celld", "celld-usb", "locd", "serbridge", "network")
UBUS = "/bin/ubus"
KILLALL = "/usr/bin/killall"
SENTINEL = "pw-test-sentinel"
# The notification every modem data port sends, byte for byte.
NOTIFY_PPP = '{"action":5,"available":true,"interface":"ppp"}'
NOTIFY_PPP_USB = '{"action":5,"available":true,"interface":"ppp_usb"}'
# Another local user of the router (nobody): what it can plant in the shared /tmp.
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def parse_uci(text):
    """{section: (type, [(option, value-or-list), ...])} in file order; lists as tuples."""
    sections = {}
    current = None
    for line in text.splitlines():
        words = shlex.split(line, comments=True)
        if not words:
            continue
        if words[0] == "package":
            continue
        if words[0] == "config":
            name = words[2] if len(words) > 2 else f"@{words[1]}[{len(sections)}]"
            current = (words[1], [])
            sections[name] = current
        elif words[0] == "option":
            current[1].append((words[1], words[2] if len(words) > 2 else ""))
        elif words[0] == "list":
            opts = current[1]
            for i, (k, v) in enumerate(opts):
                if k == words[1] and isinstance(v, tuple):
                    opts[i] = (k, v + (words[2],))
                    break
            else:
                opts.append((words[1], (words[2],)))
        else:
            raise ValueError(f"unexpected UCI line: {line!r}")
    return sections


def options(sections, name):
    """The options of a section as a dict, or None when the section is absent."""
    if name not in sections:
        return None
    return dict(sections[name][1])


@dataclasses.dataclass
class Event:
    devname: str = "ttyUSB0"
    interface: str = "0"          # USB interface number in DEVPATH
    product: str = "1bc7/1201/0"  # PRODUCT= line of the interface uevent; None: no such line
    driver: str = "option"
    action: str = "add"
    major: str = "188"
    minor: str = "0"
    devpath: str = None           # default: derived from interface and devname
    uevent: str = None            # default: built from driver and product
    make_node: bool = True        # create /dev/<devname>

    def path(self):
        if self.devpath is not None:
            return self.devpath
        return f"{USB_BASE}/1-1:1.{self.interface}/{self.devname}/tty/{self.devname}"

    def uevent_text(self):
        if self.uevent is not None:
            return self.uevent
        text = f"DEVTYPE=usb_interface\nDRIVER={self.driver}\n"
        if self.product is not None:
            text += f"PRODUCT={self.product}\n"
        return text + "TYPE=0/0/0\nINTERFACE=255/255/255\n"

    def env(self):
        env = {"ACTION": self.action, "DEVNAME": self.devname, "DEVPATH": self.path(),
               "MAJOR": self.major, "MINOR": self.minor}
        return {k: v for k, v in env.items() if v is not None}


def private_lib(sb):
    """Puts an overlay over /usr/lib (/lib) inside the sandbox, so that files written under
    /lib stay in the sandbox instead of reaching the host."""
    r = sb.run(["sh", "-c", "mkdir -p /tmp/.pw-lib/upper /tmp/.pw-lib/work && mount -t overlay "
                "overlay -o lowerdir=/usr/lib,upperdir=/tmp/.pw-lib/upper,"
                "workdir=/tmp/.pw-lib/work /usr/lib"], timeout=10)
    assert r.returncode == 0, r.stderr


def write_lib(sb, path, text):
    """Writes a file under /lib inside the sandbox only."""
    assert path.startswith("/lib/")
    if not getattr(sb, "_pw_private_lib", False):
        private_lib(sb)
        sb._pw_private_lib = True
    sb.write(path, text)
    # Never trust that it stayed inside: the host must not see it.
    assert not os.path.exists(path), f"{path} reached the host"


def prepare(sb, ev, exit_codes=None, watchdog=True, ubus_script=None, ubus=True):
    """Fake init scripts, ubus and killall; the event's sysfs uevent and device node."""
    exit_codes = exit_codes or {}
    sb.mkdir("/etc/init.d")
    for name in INIT_SCRIPTS:
        sb.fake_program(f"/etc/init.d/{name}", exit_code=exit_codes.get(name, 0))
    if ubus:
        sb.fake_program(UBUS, exit_code=exit_codes.get("ubus", 0), script=ubus_script)
    elif sb.lexists(UBUS):
        sb.remove(UBUS)
    sb.fake_program(KILLALL, exit_code=exit_codes.get("killall", 0))
    if watchdog:
        sb.write("/tmp/watchdog", "")
    if ev.devpath is None and ev.devname:
        sb.write(f"/sys{USB_BASE}/1-1:1.{ev.interface}/uevent", ev.uevent_text())
    if ev.make_node and ev.devname and "/" not in ev.devname:
        sb.write(f"/dev/{ev.devname}", "")


def run(sb, ev, timeout=30):
    """Runs portwatch for the event; returns (CompletedProcess, portwatch syslog records)."""
    p = sb.run([sb.bin("portwatch")], timeout=timeout, env=ev.env())
    return p, flush_log(sb)


def as_nobody(sb, script, *args, timeout=10):
    """Runs a Python script inside the sandbox as the unprivileged user 65534."""
    return sb.run(NOBODY + ["/usr/bin/python3", "-I", "-S", "-c", script, *args], timeout=timeout)


def as_nobody_in_background(sb, script, *args):
    """The same for a script that keeps running (a lock holder); ends with the sandbox."""
    return sb.popen(NOBODY + ["/usr/bin/python3", "-I", "-S", "-c", script, *args],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def file_kind(sb, path):
    """(kind, owner uid, octal mode) of path itself, as stat inside the sandbox sees it."""
    r = sb.run(["stat", "-c", "%F %u %a", path], timeout=5)
    assert r.returncode == 0, r.stderr
    kind, uid, mode = r.stdout.strip().rsplit(" ", 2)
    return kind, int(uid), int(mode, 8)


def flush_log(sb):
    # Datagrams arrive in order, so once our own marker is in, everything before it is too.
    sb.run(["logger", "-t", SENTINEL, "end"], timeout=5)
    sb.wait_syslog(lambda r: r.ident == SENTINEL, timeout=5)
    return [r for r in sb.syslog() if r.ident == "portwatch"]


def messages(records):
    return [r.msg for r in records]


def calls(sb, *paths):
    """[(program, args...)] of the given fake programs (all when none given), in call order."""
    out = []
    for c in sb.calls():
        if not paths or c.path in paths:
            out.append((c.path,) + tuple(c.argv[1:]))
    return out


def uci(sb, package):
    if not sb.exists(f"/etc/config/{package}"):
        return None
    return parse_uci(sb.read(f"/etc/config/{package}"))


def links(sb, *paths):
    """{link: target} of the given paths that exist as links."""
    return {p: sb.readlink(p) for p in paths if sb.is_symlink(p)}
