"""ferrox_master --check on the shipped default configuration edited by hand the way users
get it wrong: each mistake gives its one line (file, section.option, the problem and what is
allowed) and the exit status (0 all used, 1 something skipped, 2 nothing would run); the
daemon logs the same line at start."""

import pathlib
import subprocess

import pytest

from testbed import broker

REPO = pathlib.Path(__file__).resolve().parents[3]
FILES = REPO / "packaging" / "openwrt" / "ferrox" / "files"
PACKAGES = ["ferrox", "ferrox_alarms", "orb_assets", "orbhub"]
RUN_TIMEOUT = 20  # seconds; the daemon pauses 2 s before loading
STARTS = "PLC example_tcp_plc: would start the Modbus TCP poller"
TLS_PRESENT = [f"TLS file {p}: present"
               for p in ("/etc/aws_root_ca.pem", "/etc/aws_cert.pem", "/etc/aws_key.pem")]
# A second tag of the TCP example, so that one bad tag leaves the PLC something to read.
SECOND_TAG = """
config tag_example_tcp 'example_tcp_tag2'
\toption tag_id '2'
\toption name 'Pressure'
\toption data_type '16bit_int_hi_first'
\toption address '1'
\toption read_function '4'
\toption write_function '0'
"""


def defaults():
    """The shipped packages with the TCP example enabled and a second tag."""
    text = {p: (FILES / f"{p}.config").read_text() for p in PACKAGES}
    text["ferrox"] = text["ferrox"].replace("option enabled '0'", "option enabled '1'", 1)
    text["orb_assets"] += SECOND_TAG
    return text


def edited(text, package, old, new):
    assert old in text[package], old
    text[package] = text[package].replace(old, new, 1)
    return text


def install(sb, text):
    for package, body in text.items():
        sb.write_config(package, body)
    broker.install_client_files(sb, broker.make_certs())


def check(sb, *args):
    return sb.run([sb.bin("ferrox_master"), "--check", *args], timeout=RUN_TIMEOUT)


def findings(result):
    """The lines beyond the PLC verdicts and the TLS files' own lines."""
    return [l for l in result.stdout.splitlines()
            if not l.startswith("PLC ") and not l.startswith("TLS file ")]


E = "/etc/config/"
DATA_TYPES = ["8bit_int", "8bit_uint", "16bit_int_hi_first", "16bit_int_low_first",
              "16bit_uint_hi_first", "16bit_uint_low_first"] + [
    f"{w}bit_{k}{o}" for w, orders in ((32, ("1234", "4321", "2143", "3412")),
                                       (64, ("12345678", "87654321", "21436587", "78563412")))
    for k in ("int", "uint", "float") for o in orders] + ["string_hi_first", "string_low_first"]
# (id, package, old text, new text, the check's line, exit status). Each edits the enabled
# TCP example of the shipped defaults.
MISTAKES = [
    ("data-type-typo", "orb_assets", "option data_type '16bit_uint_hi_first'",
     "option data_type '16bit_uint'",
     E + "orb_assets example_tcp_tag1.data_type: '16bit_uint' is not a Modbus data type, "
     "tag 'Tank level' never read; did you mean '16bit_uint_hi_first' or "
     "'16bit_uint_low_first'? (allowed: " + ", ".join(DATA_TYPES) + ")", 1),
    ("read-function-word", "orb_assets", "option read_function '3'",
     "option read_function 'holding'",
     E + "orb_assets example_tcp_tag1.read_function: 'holding' is not a read function, tag "
     "'Tank level' never read (allowed: 1 coils, 2 discrete inputs, 3 holding registers, "
     "4 input registers)", 1),
    ("read-function-5", "orb_assets", "option read_function '3'", "option read_function '5'",
     E + "orb_assets example_tcp_tag1.read_function: '5' is not a read function, tag "
     "'Tank level' never read (allowed: 1 coils, 2 discrete inputs, 3 holding registers, "
     "4 input registers)", 1),
    ("address-too-big", "orb_assets", "option address '0'", "option address '70000'",
     E + "orb_assets example_tcp_tag1.address: '70000', tag 'Tank level' not read "
     "(allowed: 0 to 65535)", 1),
    ("write-function-word", "orb_assets", "option write_function '6'",
     "option write_function 'yes'",
     E + "orb_assets example_tcp_tag1.write_function: 'yes' is not a write function, writes "
     "to tag 'Tank level' are refused (allowed: 0 read only, 5 coil, 6 register, 15 coils, "
     "16 registers)", 0),
    ("tag-option-typo", "orb_assets", "option read_function '3'", "option read_funtion '3'",
     E + "orb_assets example_tcp_tag1.read_funtion: unknown option, not read; did you mean "
     "'read_function'?", 1),
    ("ip-out-of-range", "ferrox", "option ip_address '192.168.1.50'",
     "option ip_address '192.168.1.500'",
     E + "ferrox plc1.ip_address: '192.168.1.500' is not an IPv4 address, PLC "
     "'example_tcp_plc' not started (allowed: dotted IPv4 such as 192.168.1.10, no host "
     "names)", 2),
    ("ip-host-name", "ferrox", "option ip_address '192.168.1.50'",
     "option ip_address 'plc1.local'",
     E + "ferrox plc1.ip_address: 'plc1.local' is not an IPv4 address, PLC 'example_tcp_plc' "
     "not started (allowed: dotted IPv4 such as 192.168.1.10, no host names)", 2),
    ("model-near-miss", "ferrox", "option plc_model 'modbus_slave'", "option plc_model 'modbus'",
     E + "ferrox plc1.plc_model: 'modbus' is taken for the ferrox protocol; did you mean "
     "'modbus_slave'? (allowed: modbus_slave, or another word for the ferrox protocol)", 2),
    ("method-typo", "ferrox", "option communication_method 'tcp_ip'",
     "option communication_method 'tcpip'",
     E + "ferrox plc1.communication_method: 'tcpip', PLC 'example_tcp_plc' not started; did "
     "you mean 'tcp_ip'? (allowed: tcp_ip, serial)", 2),
    ("timeout-too-long", "ferrox", "option timeout '5'", "option timeout '500'",
     E + "ferrox plc1.timeout: '500', PLC 'example_tcp_plc' not started (allowed: whole "
     "seconds, 1 to 60)", 2),
    ("plc-option-typo", "ferrox", "option ip_address", "option ip_adress",
     E + "ferrox plc1.ip_adress: unknown option, not read; did you mean 'ip_address'?", 2),
    ("syntax-error", "ferrox", "option ip_address", "option ip-address",
     E + "ferrox:32: invalid option name 'ip-address', the daemon exits", 2),
    ("unclosed-quote", "ferrox", "option port '502'", "option port '502",
     E + "ferrox plc1.port: value '502...' runs over a line end: a quote not closed, the "
     "options after it are read into it", 2),
    ("no-broker-host", "orb_assets", "option mqtt_host 'example.iot.eu-west-1.amazonaws.com'",
     "option mqtt_host ''",
     E + "orb_assets general_settings.mqtt_host: empty, no PLC starts (allowed: the broker's "
     "host name)", 2),
    ("broker-url", "orb_assets", "option mqtt_host 'example.iot.eu-west-1.amazonaws.com'",
     "option mqtt_host 'mqtts://example.iot.eu-west-1.amazonaws.com:8883'",
     E + "orb_assets general_settings.mqtt_host: 'mqtts://example.iot.eu-west-1.amazonaws....' "
     "is not a host name, the link never connects (allowed: a host name such as "
     "example.iot.eu-west-1.amazonaws.com, no scheme or port)", 2),
]


@pytest.mark.parametrize("package, old, new, line, status", [m[1:] for m in MISTAKES],
                         ids=[m[0] for m in MISTAKES])
def test_each_mistake_is_named_with_its_status(sandbox, package, old, new, line, status):
    install(sandbox, edited(defaults(), package, old, new))
    result = check(sandbox)
    assert result.returncode == status, result
    assert line in findings(result), result.stdout


def test_the_shipped_defaults_enabled_pass_with_status_0(sandbox):
    install(sandbox, defaults())
    result = check(sandbox)
    assert result.returncode == 0, result
    assert result.stdout.splitlines() == [STARTS] + TLS_PRESENT


def test_limits_name_the_seventh_plc_and_the_65th_tag(sandbox):
    text = defaults()
    for i in range(63):  # with the two shipped ones: 65 tags
        text["orb_assets"] += (f"\nconfig tag_example_tcp 'more{i}'\n\toption tag_id '{i + 10}'\n"
                               f"\toption name 't{i}'\n\toption data_type '8bit_int'\n"
                               f"\toption address '{i + 10}'\n\toption read_function '3'\n")
    plc = text["ferrox"].split("config plc_device 'plc1'", 1)[1].split("\n\n", 1)[0]
    for i in range(2, 8):
        text["ferrox"] += f"\nconfig plc_device 'plc{i}'" + plc.replace(
            "example_tcp_plc", f"p{i}") + "\n"
        text["orb_assets"] += (f"\nconfig asset 'a{i}'\n\toption plc_name 'p{i}'\n"
                               f"\toption asset_name 'A{i}'\n\toption id 'a{i}'\n"
                               "\toption section_id 'example_tcp'\n")
    install(sandbox, text)
    result = check(sandbox)
    assert result.returncode == 1, result
    lines = findings(result)
    assert (E + "orb_assets more62: tag 't62' is the 65th of PLC 'example_tcp_plc', not read "
            "(allowed: at most 64 tags per PLC)") in lines, result.stdout
    assert (E + "ferrox plc7: PLC 'p7' is the 7th, not started (allowed: at most 6 PLCs)") \
        in lines, result.stdout
    assert "PLC p7: not started: only 6 PLCs are polled" in result.stdout


def test_the_daemon_logs_the_same_line_at_start(sandbox):
    # A tag whose data type does not exist: the PLC starts, the tag is named once.
    install(sandbox, edited(defaults(), "orb_assets", "option data_type '16bit_uint_hi_first'",
                            "option data_type '16bit_uint'"))
    line = findings(check(sandbox))[0]
    proc = sandbox.popen([sandbox.bin("ferrox_master")])
    try:
        sandbox.wait_syslog("FERROX: check: " + line, timeout=RUN_TIMEOUT)
        sandbox.wait_syslog("FERROX: MODBUS TCP device thread started [example_tcp_plc]",
                            timeout=RUN_TIMEOUT)
    finally:
        proc.kill()
        proc.wait(timeout=10)
    logged = [r.msg.rstrip("\n") for r in sandbox.syslog()]
    assert logged.count("FERROX: check: " + line) == 1, logged


def test_a_syntax_error_is_logged_with_its_line_before_the_exit(sandbox):
    install(sandbox, edited(defaults(), "ferrox", "option ip_address", "option ip-address"))
    result = sandbox.run([sandbox.bin("ferrox_master")], timeout=RUN_TIMEOUT)
    assert result.returncode == 1, result
    logged = [r.msg.rstrip("\n") for r in sandbox.syslog() if r.msg.startswith("FERROX: ")]
    assert logged[-2:] == [
        "FERROX: check: /etc/config/ferrox:32: invalid option name 'ip-address', the daemon exits",
        "FERROX: ferrox config not found, exiting"], logged


def test_another_directory_and_tls_files_given_on_the_command_line(sandbox):
    """-c DIR and --ca/--cert/--key: a configuration checked before it is installed."""
    text = edited(defaults(), "ferrox", "option timeout '5'", "option timeout '0'")
    for package, body in text.items():
        sandbox.write(f"/tmp/new/{package}", body)
    certs = broker.make_certs()
    for name in ("ca.pem", "client.pem", "client.key"):
        sandbox.write(f"/tmp/new/{name}", (pathlib.Path(certs) / name).read_bytes())
    result = check(sandbox, "-c", "/tmp/new", "--ca", "/tmp/new/ca.pem",
                   "--cert", "/tmp/new/client.pem", "--key", "/tmp/new/client.key")
    assert result.returncode == 2, result
    assert "/tmp/new/ferrox plc1.timeout: '0', PLC 'example_tcp_plc' not started (allowed: " \
        "whole seconds, 1 to 60)" in result.stdout
    assert result.stdout.splitlines()[-3:] == [
        "TLS file /tmp/new/ca.pem: present", "TLS file /tmp/new/client.pem: present",
        "TLS file /tmp/new/client.key: present"]
    assert not sandbox.exists("/etc/config/ferrox")


@pytest.mark.parametrize("argv", [["-c"], ["--check", "--key"], ["--ca", "/x"]])
def test_a_path_option_without_its_path_or_its_check_exits_2(sandbox, argv):
    result = sandbox.run([sandbox.bin("ferrox_master"), *argv], timeout=RUN_TIMEOUT)
    assert result.returncode == 2, result
    assert "usage: ferrox_master" in result.stderr


# ---- TLS files, read as the TLS library reads them ----

def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def dated_certificate(d, name, start, end):
    """client.key's certificate signed by ca.pem, valid from start to end (OpenSSL 3.0's
    command line cannot set both dates)."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    load = serialization.load_pem_private_key
    ca = x509.load_pem_x509_certificate((d / "ca.pem").read_bytes())
    ca_key = load((d / "ca.key").read_bytes(), None)
    key = load((d / "client.key").read_bytes(), None)
    day = datetime.datetime.fromisoformat
    cert = (x509.CertificateBuilder().subject_name(
        x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, "client")]))
        .issuer_name(ca.subject).public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(day(start)).not_valid_after(day(end))
        .sign(ca_key, hashes.SHA256()))
    (d / f"{name}.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))


@pytest.fixture
def tls_dir(tmp_path):
    """A CA and client certificates made for these cases: good, expired, not yet valid, and
    a key of another certificate."""
    d = str(tmp_path)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=CA",
            "-keyout", "ca.key", "-out", "ca.pem", cwd=d)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=client", "-keyout",
            "client.key", "-out", "client.csr", cwd=d)
    openssl("x509", "-req", "-in", "client.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "30", "-out", "client.pem", cwd=d)
    for name, start, end in (("expired", "2020-01-01", "2020-02-01"),
                             ("future", "2099-01-01", "2099-02-01")):
        dated_certificate(tmp_path, name, start, end)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=other", "-keyout",
            "other.key", "-out", "other.csr", cwd=d)
    return tmp_path


TLS_CASES = [
    ("good", {}, 0, None),
    ("key-not-pem", {"/etc/aws_key.pem": b"not a key\n"}, 2,
     "/etc/aws_key.pem: not a PEM private key (or one with a pass phrase), the link never "
     "connects"),
    ("key-mismatch", {"/etc/aws_key.pem": "other.key"}, 2,
     "/etc/aws_key.pem: does not belong to the certificate /etc/aws_cert.pem, the link never "
     "connects (allowed: the key the certificate was made for)"),
    ("cert-not-pem", {"/etc/aws_cert.pem": b"-----BEGIN CERTIFICATE-----\nxx\n"}, 2,
     "/etc/aws_cert.pem: not a PEM certificate, the link never connects"),
    ("ca-der", {"/etc/aws_root_ca.pem": "ca.der"}, 2,
     "/etc/aws_root_ca.pem: not a PEM certificate, the link never connects"),
    ("cert-expired", {"/etc/aws_cert.pem": "expired.pem"}, 1,
     "/etc/aws_cert.pem: expired by this clock, the broker refuses the link (allowed: a "
     "certificate valid today)"),
    ("clock-before-start", {"/etc/aws_cert.pem": "future.pem"}, 0,
     "/etc/aws_cert.pem: not valid yet by this clock: the clock is before the certificate's "
     "start; set the clock (the link fails until then)"),
]


@pytest.mark.parametrize("files, status, line", [c[1:] for c in TLS_CASES],
                         ids=[c[0] for c in TLS_CASES])
def test_tls_files_are_parsed_matched_and_dated(sandbox, tls_dir, files, status, line):
    openssl("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der", cwd=str(tls_dir))
    for package, body in defaults().items():
        sandbox.write_config(package, body)
    base = {"/etc/aws_root_ca.pem": "ca.pem", "/etc/aws_cert.pem": "client.pem",
            "/etc/aws_key.pem": "client.key"}
    for path, source in (base | files).items():
        data = source if isinstance(source, bytes) else (tls_dir / source).read_bytes()
        sandbox.write(path, data)
    result = check(sandbox)
    assert result.returncode == status, result
    if line is None:
        assert findings(result) == [], result.stdout
    else:
        assert any(l.startswith(line) for l in findings(result)), result.stdout


def test_the_daemon_reads_another_directory_with_c(sandbox):
    text = defaults()
    text["ferrox"] = text["ferrox"].replace("example_tcp_plc", "staged_plc")
    text["orb_assets"] = text["orb_assets"].replace("example_tcp_plc", "staged_plc")
    text["ferrox"] = text["ferrox"].replace("option enabled '1'", "option enabled '0'", 1)
    for package, body in text.items():
        sandbox.write(f"/tmp/staged/{package}", body)
    result = sandbox.run([sandbox.bin("ferrox_master"), "--config", "/tmp/staged"],
                         timeout=RUN_TIMEOUT)
    assert result.returncode == 0, result  # nothing enabled there: "No fully configured"
    logged = [r.msg.rstrip("\n") for r in sandbox.syslog()]
    assert "FERROX: configuration not full, not starting the thread for [staged_plc]" in logged
    assert "FERROX: check: /tmp/staged/ferrox plc1.enabled: '0', PLC 'staged_plc' not " \
        "started (allowed: 1 polls the PLC)" in logged, logged
