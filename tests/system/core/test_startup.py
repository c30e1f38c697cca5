"""Start-up of the real ferrox_master in the router sandbox: what it does with the UCI
configuration it finds, the PLC threads it starts, and the lock files it clears."""

import subprocess
import time

import pytest

from testbed.plant import START_PAUSE_S, pid_file_written, wait_for

START_MSG = "FERROX: ferrox_master starting"
NONE_MSG = "FERROX: No fully configured PLC's found, exiting"
MISSING_MSG = {
    "ferrox": "FERROX: ferrox config not found, exiting",
    "ferrox_alarms": "FERROX: ferrox_alarms config not found, exiting",
    "orb_assets": "FERROX: orb_assets config not found, exiting",
    "orbhub": "FERROX: orbhub config not found, exiting",
}
PACKAGES = ["ferrox", "ferrox_alarms", "orb_assets", "orbhub"]
RUN_TIMEOUT = 20  # seconds; the daemon pauses 2 s before loading
LOCKS = ["/tmp/rs232-lock", "/tmp/rs485-lock", "/tmp/usb-lock"]


# ---- configuration builders ----

def section(kind, name, options):
    lines = [f"config {kind} '{name}'"]
    lines += [f"\toption {k} '{v}'" for k, v in options.items() if v is not None]
    return "\n".join(lines) + "\n\n"


class Config:
    """The four packages, with PLCs added one by one (each with its asset and tags)."""

    def __init__(self):
        self.text = {p: "" for p in PACKAGES}
        self.text["orb_assets"] = section("general_settings", "general_settings", {
            "mqtt_host": "127.0.0.1", "orb_device_id": "router-1"})
        self.text["orbhub"] = section("general_settings", "general_settings",
                                      {"quec_services": "0"})

    def add_plc(self, name, model="fx3", method="tcp_ip", **changes):
        opts = {"enabled": "1", "name": name, "section_id": f"s_{name}",
                "serial_number": f"SN{name}", "communication_method": method,
                "plc_model": model, "timeout": "2", "poll_retry": "1"}
        if method == "tcp_ip":
            opts.update({"ip_address": "127.0.0.1", "port": "5020"})
        else:
            opts.update({"serial_device": "rs485", "baud_rate": "9600", "databits": "8",
                         "parity": "none", "stopbits": "1"})
        opts.update(changes)
        self.text["ferrox"] += section("plc_device", f"plc_{name}", opts)
        self.text["orb_assets"] += section("asset", f"asset_{name}", {
            "plc_name": name, "asset_name": f"Asset {name}", "id": f"id_{name}",
            "section_id": f"a_{name}", "getdata_enabled": "1"})
        tag = {"data_type": "16bit_int" if model == "modbus_slave" else "3",
               "tag_id": "1", "name": "level", "access": "RW", "address": "10",
               "read_function": "3", "write_function": "6"}
        self.text["orb_assets"] += section(f"tag_a_{name}", f"tag_{name}", tag)
        return self

    def write(self, sb, skip=()):
        for package in PACKAGES:
            if package not in skip:
                sb.write_config(package, self.text[package])


def tls_files(sb):
    """A CA, a client certificate and its key, so the cloud link finds its files."""
    work = sb.host_path("/tmp")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=test",
                    "-keyout", f"{work}/key.pem", "-out", f"{work}/cert.pem"],
                   check=True, capture_output=True, timeout=30)
    cert = sb.read_bytes("/tmp/cert.pem")
    sb.write("/etc/aws_root_ca.pem", cert)
    sb.write("/etc/aws_cert.pem", cert)
    sb.write("/etc/aws_key.pem", sb.read_bytes("/tmp/key.pem"), mode=0o600)


def messages(sb):
    return [r.msg.rstrip("\n") for r in sb.syslog()]


def ferrox_messages(sb):
    """The operator messages of the daemon, in order."""
    return [m for m in messages(sb) if m.startswith("FERROX: ")]


def run_to_exit(sb):
    return sb.run([sb.bin("ferrox_master")], timeout=RUN_TIMEOUT)


def started_daemon(sb, expected_last):
    """Starts the daemon and waits for the message `expected_last`."""
    proc = sb.popen([sb.bin("ferrox_master")])
    try:
        sb.wait_syslog(expected_last, timeout=RUN_TIMEOUT)
    except TimeoutError:
        proc.kill()
        raise
    return proc


def stop(proc):
    proc.kill()
    proc.wait(timeout=10)


# ---- exits right after loading ----

def test_no_fully_configured_plc_exits_0(sandbox):
    cfg = Config().add_plc("P", enabled="true").add_plc("Q", port="65535")
    cfg.write(sandbox)
    result = run_to_exit(sandbox)
    assert result.returncode == 0, result
    log = ferrox_messages(sandbox)
    assert log == [
        START_MSG,
        "FERROX: configuration not full, not starting the thread for [P]",
        "FERROX: configuration not full, not starting the thread for [Q]",
        # What the check names, once each, after the loading.
        "FERROX: check: /etc/config/ferrox plc_P.enabled: 'true', PLC 'P' not started "
        "(allowed: 1 polls the PLC)",
        "FERROX: check: /etc/config/ferrox plc_Q.port: '65535', PLC 'Q' not started "
        "(allowed: 1 to 65534; Modbus TCP usually 502)",
        NONE_MSG,
    ]


@pytest.mark.parametrize("missing, reported", [
    (["ferrox"], "ferrox"),
    (["ferrox_alarms"], "ferrox_alarms"),
    (["orb_assets"], "orb_assets"),
    (["orbhub"], "orbhub"),
    (["orb_assets", "orbhub"], "orb_assets"),
    (["ferrox_alarms", "orbhub", "ferrox"], "ferrox"),
])
def test_missing_package_exits_1_with_the_first_reported(sandbox, missing, reported):
    cfg = Config().add_plc("P")
    cfg.write(sandbox, skip=missing)
    result = run_to_exit(sandbox)
    assert result.returncode == 1, result
    log = ferrox_messages(sandbox)
    assert log == [START_MSG, MISSING_MSG[reported]], log


def test_a_malformed_package_counts_as_missing(sandbox):
    cfg = Config().add_plc("P")
    cfg.write(sandbox)
    sandbox.write_config("orb_assets", "config asset 'a'\n\toption plc_name 'unterminated\n")
    result = run_to_exit(sandbox)
    assert result.returncode == 1, result
    assert ferrox_messages(sandbox) == [
        START_MSG, "FERROX: check: /etc/config/orb_assets:2: unterminated single quote, "
        "the daemon exits", MISSING_MSG["orb_assets"]]


# ---- threads started ----

def test_two_tcp_plcs_start_in_section_order(sandbox):
    tls_files(sandbox)
    cfg = Config().add_plc("M", model="modbus_slave").add_plc("F")
    cfg.write(sandbox)
    proc = started_daemon(sandbox, "FERROX: TCP device thread started [F]")
    try:
        starts = [m for m in ferrox_messages(sandbox) if "thread started" in m]
        assert starts == ["FERROX: MODBUS TCP device thread started [M]",
                          "FERROX: TCP device thread started [F]"]
        assert proc.poll() is None, "the daemon must keep running with PLCs to poll"
        assert NONE_MSG not in messages(sandbox)
    finally:
        stop(proc)


def test_seven_valid_plcs_start_six(sandbox):
    tls_files(sandbox)
    cfg = Config()
    names = [f"P{i}" for i in range(1, 8)]
    for i, name in enumerate(names):
        cfg.add_plc(name, model="modbus_slave" if i % 2 else "fx3")
    cfg.write(sandbox)
    proc = started_daemon(sandbox, "FERROX: TCP device thread started [P5]")
    try:
        # Give the loader time to reach the seventh section and the MQTT start.
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.1)
        starts = [m for m in ferrox_messages(sandbox) if "thread started" in m]
        assert starts == [
            "FERROX: TCP device thread started [P1]",
            "FERROX: MODBUS TCP device thread started [P2]",
            "FERROX: TCP device thread started [P3]",
            "FERROX: MODBUS TCP device thread started [P4]",
            "FERROX: TCP device thread started [P5]",
            "FERROX: MODBUS TCP device thread started [P6]",
        ]
        assert proc.poll() is None
        assert not any("[P7]" in m for m in messages(sandbox)), \
            "the seventh PLC is released without a word at verbosity 1"
    finally:
        stop(proc)


def test_serial_plcs_start_their_serial_kinds(sandbox):
    tls_files(sandbox)
    pair = sandbox.pty_pair("/dev/rs485", "/tmp/plc485")
    cfg = Config().add_plc("R", model="modbus_slave", method="serial") \
                  .add_plc("S", method="serial")
    cfg.write(sandbox)
    proc = started_daemon(sandbox, "FERROX: serial device thread started [S]")
    try:
        starts = [m for m in ferrox_messages(sandbox) if "thread started" in m]
        assert starts == ["FERROX: MODBUS serial device thread started [R]",
                          "FERROX: serial device thread started [S]"]
        assert not any("unable to open serial device" in m for m in messages(sandbox))
    finally:
        stop(proc)
        pair.stop()


# ---- lock files and the USB adapter name ----

def test_stale_lock_files_are_gone_before_loading(sandbox):
    # Seen gone before the pause can have ended, the locks went before loading. A look made
    # later (the test process held up on a busy machine) proves nothing: that run is made
    # again.
    for _ in range(3):
        for lock in LOCKS + ["/tmp/other-lock"]:
            sandbox.write(lock, "")
        mark = len(sandbox.syslog())
        proc = sandbox.popen([sandbox.bin("ferrox_master")])
        try:
            sandbox.wait_syslog(START_MSG, timeout=RUN_TIMEOUT, start=mark)
            written = wait_for(lambda: pid_file_written(sandbox), 5, "the pid file")
            deadline = time.monotonic() + 1.5
            while time.monotonic() < deadline and any(sandbox.lexists(l) for l in LOCKS):
                time.sleep(0.02)
            left = [l for l in LOCKS if sandbox.lexists(l)]
            looked = time.time()
            still_pausing = not any(MISSING_MSG["ferrox"] in m for m in messages(sandbox)[mark:])
            other_kept = sandbox.exists("/tmp/other-lock")
            assert proc.wait(timeout=RUN_TIMEOUT) == 1  # no configuration at all
        finally:
            proc.kill()
        if looked < written + START_PAUSE_S - 0.2:  # the locks go just before the pause
            break
    else:
        pytest.fail("the locks were never looked at within the start-up pause in three runs")
    assert left == []
    assert still_pausing, "the locks must be gone during the start-up pause, before loading"
    assert other_kept, "only the three device locks are cleared"


def test_a_lock_whose_holder_lives_is_left_at_start_up(sandbox):
    # Another root program on the RS485 line, its pid in the lock as the router's programs
    # write it; an earlier holder of the RS232 line that has ended; an unrecorded USB lock.
    holder = sandbox.popen(["/bin/sh", "-c", 'printf "%10d\\n" $$ > /tmp/rs485-lock.new && '
                            'mv /tmp/rs485-lock.new /tmp/rs485-lock && exec sleep 60'],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: sandbox.exists("/tmp/rs485-lock"), 5, "the holder's lock")
        live = int(sandbox.read("/tmp/rs485-lock"))
        ended = sandbox.run(["/bin/sh", "-c", 'printf "%10d\\n" $$ > /tmp/rs232-lock'],
                            timeout=5, check=True)
        assert ended.returncode == 0
        sandbox.write("/tmp/usb-lock", "")
        mark = len(sandbox.syslog())
        proc = sandbox.popen([sandbox.bin("ferrox_master")])
        try:
            sandbox.wait_syslog(f"FERROX: lock file /tmp/rs485-lock is held by the live process "
                                f"{live}, left in place", timeout=RUN_TIMEOUT, start=mark)
            assert proc.wait(timeout=RUN_TIMEOUT) == 1  # no configuration at all
        finally:
            proc.kill()
        assert holder.poll() is None
        assert sandbox.read("/tmp/rs485-lock") == f"{live:10d}\n"
        assert not sandbox.lexists("/tmp/rs232-lock")
        assert not sandbox.lexists("/tmp/usb-lock")
        kept = [m for m in messages(sandbox)[mark:] if "left in place" in m]
        assert len(kept) == 1, kept
    finally:
        holder.kill()
        holder.wait()


@pytest.mark.parametrize("name", ["../tmp/target", "../tmp/pipe", "pts/ptmx", "null"])
def test_usb_adapter_name_must_be_an_adapters_name(sandbox, name):
    sandbox.write("/tmp/target", "precious\n")
    sandbox.run(["mkfifo", "/tmp/pipe"], timeout=5, check=True)
    sandbox.write("/tmp/USB_to_serial_dev_path", name)
    cfg = Config().add_plc("U", method="serial", serial_device="usb",
                           enabled="0")  # only the loader's line set-up runs
    cfg.write(sandbox)
    result = run_to_exit(sandbox)
    assert result.returncode == 0, result
    # Not an adapter's kernel name: refused before any node is looked at, and not echoed.
    refused = [m for m in messages(sandbox) if "FERROX: USB device path file refused" in m]
    assert refused, messages(sandbox)
    assert not [m for m in messages(sandbox) if f"/dev/{name}" in m]
    assert sandbox.read("/tmp/target") == "precious\n"


def test_usb_adapter_named_in_the_path_file_is_opened(sandbox):
    pair = sandbox.pty_pair("/dev/ttyUSB3", "/tmp/plc-usb")
    sandbox.write("/tmp/USB_to_serial_dev_path", "ttyUSB3")
    cfg = Config().add_plc("U", method="serial", serial_device="usb", enabled="0")
    cfg.write(sandbox)
    try:
        result = run_to_exit(sandbox)
        assert result.returncode == 0, result
        log = messages(sandbox)
        assert not any("unable to open serial device" in m for m in log), log
        assert not any("USB device path" in m for m in log), log
    finally:
        pair.stop()


# ---- the PLC's names in the cloud ----

UNFIT = ("FERROX: %s holds a character a topic cannot carry (+, #, / or a control "
         "character), not starting the thread for [P]")
TOO_LONG = ("FERROX: serial_number and orb_device_id make a topic or key of %d characters "
            "(at most 127), not starting the thread for [P]")


@pytest.mark.parametrize("serial, device, refusal", [
    # Topic levels and wildcards: the write subscription would take other devices' requests.
    ("SN1/#", "router-1", UNFIT % "serial_number"),
    ("+", "router-1", UNFIT % "serial_number"),
    ("SN\x01", "router-1", UNFIT % "serial_number"),
    ("SN", "router-1/+", UNFIT % "orb_device_id"),
    # Cut at 127 characters, the keys would name no PLC (or another).
    ("S" * 95, "router-1", TOO_LONG % 128),
    ("S" * 300, "router-1", TOO_LONG % 333),
    ("SN", "d" * 96, TOO_LONG % 128),
    ("", "router-1", "FERROX: serial_number is empty, not starting the thread for [P]"),
    ("SN", "", "FERROX: orb_device_id is empty, not starting the thread for [P]"),
], ids=["separator", "wildcard", "control", "device-wildcard", "serial-95", "serial-300",
        "device-96", "empty-serial", "empty-device"])
def test_names_unfit_for_the_topics_keep_the_plc_from_starting(sandbox, serial, device, refusal):
    cfg = Config().add_plc("P", serial_number=serial)
    cfg.text["orb_assets"] = cfg.text["orb_assets"].replace("'router-1'", f"'{device}'")
    cfg.write(sandbox)
    result = run_to_exit(sandbox)
    assert result.returncode == 0, result
    found = ["FERROX: check: /etc/config/orb_assets general_settings.orb_device_id: empty, "
             "no PLC starts (allowed: the router's device id)"] if not device else []
    assert ferrox_messages(sandbox) == [START_MSG, refusal, *found, NONE_MSG]


def test_a_crafted_serial_number_stops_only_its_own_plc(sandbox):
    tls_files(sandbox)
    crafted = 'SN","asset.SNQ.tag.publish.interval.sec":1,"x":"/#'
    cfg = Config().add_plc("P", serial_number=crafted).add_plc("Q", serial_number="S" * 94)
    cfg.write(sandbox)
    proc = started_daemon(sandbox, "FERROX: TCP device thread started [Q]")
    try:
        log = ferrox_messages(sandbox)
        assert UNFIT % "serial_number" in log
        assert not any("[P]" in m for m in log if m != UNFIT % "serial_number"), log
        assert proc.poll() is None
    finally:
        stop(proc)
