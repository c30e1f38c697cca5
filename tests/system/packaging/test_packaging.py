"""The OpenWrt package's files: its shell scripts pass the shell's syntax check and
shellcheck, its default configs load in the real programs (ferrox_master, clockfeed) in the
router sandbox the way their loaders validate them, and the clockfeed uci-defaults script
keeps an ntpclient package it finds."""

import pathlib
import subprocess

import pytest

from testbed import broker

REPO = pathlib.Path(__file__).resolve().parents[3]
PKG = REPO / "packaging" / "openwrt"
FILES = PKG / "ferrox" / "files"
SCRIPT_SUFFIXES = {".init", ".hotplug", ".uci-defaults", ".sh"}
# The scripts the package installs: the check below must never pass on an empty list.
EXPECTED_SCRIPTS = {"ferrox.init", "clockfeed.init", "portwatch.hotplug",
                    "clockfeed.uci-defaults"}
RUN_TIMEOUT = 20  # seconds; ferrox_master pauses 2 s before loading

START_MSG = "FERROX: ferrox_master starting"
NONE_MSG = "FERROX: No fully configured PLC's found, exiting"
NOT_FULL = "FERROX: configuration not full, not starting the thread for [{}]"
OFF_LINE = ("/etc/config/ferrox plc1.enabled: '0', PLC 'example_tcp_plc' not started "
            "(allowed: 1 polls the PLC)")
# The two example PLCs of the default ferrox config (the serial one commented out), the
# section of each and the message of its thread when it passes validation.
EXAMPLES = {
    "example_tcp_plc": ("plc1", "FERROX: MODBUS TCP device thread started [example_tcp_plc]",
                        False),
    "example_serial_plc": ("plc2", "FERROX: serial device thread started [example_serial_plc]",
                           True),
}
GATEWAY_PACKAGES = ["ferrox", "ferrox_alarms", "orb_assets", "orbhub"]


def shell_scripts():
    return sorted(p for p in PKG.rglob("*") if p.is_file() and p.suffix in SCRIPT_SUFFIXES)


def test_the_package_scripts_are_all_found():
    assert EXPECTED_SCRIPTS <= {p.name for p in shell_scripts()}


@pytest.mark.parametrize("script", shell_scripts(), ids=lambda p: p.name)
def test_shell_script_passes_sh_n_and_shellcheck(script):
    syntax = subprocess.run(["sh", "-n", str(script)], capture_output=True, text=True,
                            timeout=30)
    assert syntax.returncode == 0, syntax.stderr
    # No -s: each script names its shell (shebang or directive); a script that does not
    # fails with SC2148.
    lint = subprocess.run(["shellcheck", "--severity=style", str(script)],
                          capture_output=True, text=True, timeout=60)
    assert lint.returncode == 0, lint.stdout + lint.stderr


# ---- the gateway's default configs ----

def default_config(package):
    return (FILES / f"{package}.config").read_text()


def uncomment(ferrox_text, section):
    """Removes the first '#' of each line of a commented-out section, as its comment says."""
    lines = ferrox_text.split("\n")
    start = lines.index(f"#config plc_device '{section}'")
    end = start + 1
    while end < len(lines) and lines[end].startswith("#\t"):
        end += 1
    return "\n".join(lines[:start] + [l[1:] for l in lines[start:end]] + lines[end:])


def enable(ferrox_text, section):
    """The default ferrox config with the one PLC section switched on (uncommented first
    when it is a commented-out example)."""
    if f"\n#config plc_device '{section}'" in ferrox_text:
        ferrox_text = uncomment(ferrox_text, section)
    head, sep, rest = ferrox_text.partition(f"config plc_device '{section}'")
    assert sep, section
    assert "\toption enabled '0'" in rest.split("config ", 1)[0], "example must start disabled"
    return head + sep + rest.replace("\toption enabled '0'", "\toption enabled '1'", 1)


def ferrox_messages(sb):
    return [r.msg.rstrip("\n") for r in sb.syslog() if r.msg.startswith("FERROX: ")]


def install_gateway_defaults(sb, enabled=()):
    for package in GATEWAY_PACKAGES:
        text = default_config(package)
        if package == "ferrox":
            for name in enabled:
                text = enable(text, EXAMPLES[name][0])
        sb.write_config(package, text)


def test_gateway_defaults_load_with_the_examples_off(sandbox):
    install_gateway_defaults(sandbox)
    result = sandbox.run([sandbox.bin("ferrox_master")], timeout=RUN_TIMEOUT)
    assert result.returncode == 0, result
    # The serial example is commented out, so the loader leaves the RS485 line alone.
    assert ferrox_messages(sandbox) == [START_MSG, NOT_FULL.format("example_tcp_plc"),
                                        "FERROX: check: " + OFF_LINE, NONE_MSG]


@pytest.mark.parametrize("enabled", [["example_tcp_plc"], ["example_serial_plc"],
                                     ["example_tcp_plc", "example_serial_plc"]])
def test_each_example_plc_is_complete_once_enabled(sandbox, enabled):
    """Switched on, an example passes every check of the loader (asset, tag, transport) and
    its poller starts; the other one stays off (refused, or unseen while commented out)."""
    broker.install_client_files(sandbox, broker.make_certs())
    install_gateway_defaults(sandbox, enabled)
    proc = sandbox.popen([sandbox.bin("ferrox_master")])
    try:
        last = EXAMPLES[enabled[-1]][1]
        sandbox.wait_syslog(last, timeout=RUN_TIMEOUT)
        log = ferrox_messages(sandbox)
        for name, (_, started, commented_out) in EXAMPLES.items():
            if name in enabled:
                assert started in log and NOT_FULL.format(name) not in log, log
            else:
                assert started not in log, log
                assert (NOT_FULL.format(name) in log) != commented_out, log
        assert proc.poll() is None, "with a PLC to poll the daemon keeps running"
    finally:
        proc.kill()
        proc.wait(timeout=10)


# ---- clockfeed's default config and its uci-defaults script ----

def clockfeed_output(sb):
    result = sb.run([sb.bin("clockfeed")], timeout=RUN_TIMEOUT)
    return result.returncode, result.stdout


def test_clockfeed_default_config_turns_the_sync_on(sandbox):
    """With the default file the reading succeeds and the first sync is made: here, with no
    modem daemon, it ends clockfeed with status 1 after trying its socket."""
    sandbox.write_config("ntpclient", default_config("ntpclient"))
    code, out = clockfeed_output(sandbox)
    assert code == 1
    assert "Starting modem time sync" in out
    assert "Failed to connect to celld socket" in out
    for refusal in ("Time sync is disabled", "Failed to find", "Failed to handle section",
                    "Failed to lookup", "not positive"):
        assert refusal not in out, out


UCI = "/sbin/uci"
UCI_DEFAULTS = "/etc/uci-defaults/90-clockfeed"


def run_uci_defaults(sb, uci_get_exit):
    sb.write(UCI_DEFAULTS, (FILES / "clockfeed.uci-defaults").read_bytes(), mode=0o755)
    sb.write("/usr/share/clockfeed/ntpclient.config", default_config("ntpclient"))
    # The fake uci answers every "get" with uci_get_exit (0: found, 1: missing).
    sb.fake_program(UCI, script=f'[ "$2" = get ] && exit {uci_get_exit}')
    return sb.run(["/bin/sh", UCI_DEFAULTS], timeout=RUN_TIMEOUT)


def uci_calls(sb):
    return [c.argv[1:] for c in sb.calls(UCI)]


def test_uci_defaults_installs_the_default_where_no_ntpclient_package_is(sandbox):
    result = run_uci_defaults(sandbox, uci_get_exit=1)
    assert result.returncode == 0, result
    assert sandbox.read("/etc/config/ntpclient") == default_config("ntpclient")
    assert uci_calls(sandbox) == []


@pytest.mark.parametrize("get_exit, expected", [
    # The router's NTP client file without clockfeed's options: both added, nothing else.
    (1, [["-q", "get", "ntpclient.@ntpclient[0]"], ["-q", "add", "ntpclient", "ntpclient"],
         ["-q", "get", "ntpclient.@ntpclient[0].enabled"],
         ["set", "ntpclient.@ntpclient[0].enabled=1"],
         ["-q", "get", "ntpclient.@ntpclient[0].interval"],
         ["set", "ntpclient.@ntpclient[0].interval=3600"], ["commit", "ntpclient"]]),
    # Options already set (by the user, or an interval of the NTP client): kept as they are.
    (0, [["-q", "get", "ntpclient.@ntpclient[0]"],
         ["-q", "get", "ntpclient.@ntpclient[0].enabled"],
         ["-q", "get", "ntpclient.@ntpclient[0].interval"], ["commit", "ntpclient"]]),
])
def test_uci_defaults_keeps_an_existing_ntpclient_package(sandbox, get_exit, expected):
    theirs = "config ntpserver\n\toption hostname 'pool.example'\n"
    sandbox.write_config("ntpclient", theirs)
    result = run_uci_defaults(sandbox, uci_get_exit=get_exit)
    assert result.returncode == 0, result
    assert sandbox.read("/etc/config/ntpclient") == theirs  # only uci may change it
    assert uci_calls(sandbox) == expected


# ---- ferrox_master --check on the shipped defaults and on broken ones ----

TLS_FILES = ["/etc/aws_root_ca.pem", "/etc/aws_cert.pem", "/etc/aws_key.pem"]
CHECK_STARTS = {"example_tcp_plc": "PLC example_tcp_plc: would start the Modbus TCP poller",
                "example_serial_plc": "PLC example_serial_plc: would start the ferrox serial poller"}


def run_check(sb):
    result = sb.run([sb.bin("ferrox_master"), "--check"], timeout=RUN_TIMEOUT)
    # It touches nothing a running gateway owns, and opens no line.
    assert not sb.exists("/var/run/ferrox_master.pid")
    assert "FERROX: ferrox_master starting" not in ferrox_messages(sb)
    return result


def tls_lines(present):
    return [f"TLS file {p}: {'present' if present else 'missing'}" for p in TLS_FILES]


def test_check_on_the_shipped_defaults_says_nothing_would_start(sandbox):
    install_gateway_defaults(sandbox)
    sandbox.write("/tmp/rs485-lock", "")  # held by a running gateway
    result = run_check(sandbox)
    assert result.returncode == 2, result  # nothing would start
    assert result.stdout.splitlines() == [
        "PLC example_tcp_plc: not started: enabled is not '1'", OFF_LINE] + tls_lines(False)
    assert sandbox.exists("/tmp/rs485-lock")


def test_check_on_the_enabled_examples_names_their_pollers(sandbox):
    broker.install_client_files(sandbox, broker.make_certs())
    install_gateway_defaults(sandbox, ["example_tcp_plc", "example_serial_plc"])
    result = run_check(sandbox)
    assert result.returncode == 0, result
    assert result.stdout.splitlines() == [CHECK_STARTS["example_tcp_plc"],
                                          CHECK_STARTS["example_serial_plc"]] + tls_lines(True)
    # No serial line was set up, although the serial example is complete.
    assert not any("serial device" in m for m in ferrox_messages(sandbox))


def broken(text, old, new):
    assert old in text, old
    return text.replace(old, new, 1)


# Each a change to the enabled TCP example, and the reason --check gives.
BROKEN = [
    ("ferrox", "option port '502'", "option port '65535'",
     "tcp_ip needs ip_address and a port from 1 to 65534"),
    ("ferrox", "option communication_method 'tcp_ip'", "option communication_method 'tcp'",
     "communication_method is neither 'tcp_ip' nor 'serial'"),
    ("ferrox", "option timeout '5'", "option timeout '0'", "timeout missing or not above 0"),
    ("ferrox", "option timeout '5'", "option timeout '1099511627776'",
     "timeout above 60 (allowed: 1 to 60 s)"),
    ("ferrox", "option timeout '5'", "option timeout '61'", "timeout above 60 (allowed: 1 to 60 s)"),
    ("ferrox", "option ip_address '192.168.1.50'", "option ip_address '999.1.1.1'",
     "ip_address is not an IPv4 address (four numbers 0-255 with dots)"),
    ("orb_assets", "option plc_name 'example_tcp_plc'", "option plc_name 'other'",
     "no asset in orb_assets with its plc_name (or the asset has no id)"),
    ("orb_assets", "option tag_id '1'\n\toption name 'Tank level'", "option name 'Tank level'",
     "no valid tag in orb_assets"),
    ("orb_assets", "option mqtt_host 'example.iot.eu-west-1.amazonaws.com'", "",
     "no mqtt_host in orb_assets"),
]


@pytest.mark.parametrize("package, old, new, why", BROKEN,
                         ids=[f"{b[3][:30]}-{b[2][-8:]}" for b in BROKEN])
def test_check_on_a_broken_config_says_why(sandbox, package, old, new, why):
    install_gateway_defaults(sandbox, ["example_tcp_plc"])
    path = f"/etc/config/{package}"
    sandbox.write(path, broken(sandbox.read(path), old, new))
    result = run_check(sandbox)
    assert result.returncode == 2, result  # its only PLC would not start
    assert result.stdout.splitlines()[0] == f"PLC example_tcp_plc: not started: {why}", result


def test_check_with_a_missing_package_names_it_and_exits_2(sandbox):
    install_gateway_defaults(sandbox, ["example_tcp_plc"])
    sandbox.remove("/etc/config/orbhub")
    result = run_check(sandbox)
    assert result.returncode == 2, result
    assert result.stdout.splitlines() == [
        "/etc/config/orbhub: missing or unreadable, the daemon exits"] + tls_lines(False)
