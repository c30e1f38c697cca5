"""At run time the cloud link says why the broker link fails, in the TLS library's and
mosquitto's own words, once per cause: TLS cases against the test bed's broker with
certificates made here, and a broker host name that does not resolve."""

import json
import os
import time

import pytest

from testbed.broker import Broker, install_client_files, make_certs
from test_check import dated_certificate, openssl

DEVICE = "dev1"
PLC = {"serial": "S1", "name": "plc-S1", "model": "ferrox", "method": "tcp_ip",
       "ip": "127.0.0.1", "port": 15020, "timeout": 1, "tags": []}
REASON = "FERROX: broker link: "


def reasons(sb):
    return [r.msg.rstrip("\n")[len(REASON):] for r in sb.syslog() if r.msg.startswith(REASON)]


def run_link(sb, host, seconds=6.0):
    """The real cloud link (cloud_harness) against `host` for a few attempts."""
    sb.write("/tmp/harness.json", json.dumps({"broker": host, "device": DEVICE, "plcs": [PLC]}))
    proc = sb.popen([sb.bin("cloud_harness"), "/tmp/harness.json"])
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.2)
    finally:
        proc.kill()
        proc.wait(timeout=10)


@pytest.fixture
def own_certs(tmp_path):
    """The test bed's CA signs a client certificate that expired, and another key."""
    certs = make_certs()
    d = tmp_path
    for name in ("ca.pem", "ca.key", "client.key"):
        (d / name).write_bytes((open(os.path.join(certs, name), "rb")).read())
    dated_certificate(d, "expired", "2020-01-01", "2020-02-01")
    openssl("genrsa", "-out", "other.key", "2048", cwd=str(d))
    return d


# (id, broker's server certificate, host, client files replaced, a text the reason holds)
CASES = [
    ("unknown-ca", "wrong_ca", "localhost", {}, "certificate verify failed"),
    ("host-name-mismatch", "other_host", "localhost", {}, "host name verification failed"),
    ("client-cert-expired", "localhost", "localhost", {"/etc/aws_cert.pem": "expired.pem"},
     "certificate expired"),
    ("key-mismatch", "localhost", "localhost", {"/etc/aws_key.pem": "other.key"},
     "key values mismatch"),
    ("key-not-pem", "localhost", "localhost", {"/etc/aws_key.pem": b"not a key\n"},
     "Unable to load client key file"),
    ("dns", "localhost", "no-such-broker.invalid", {},
     "host name 'no-such-broker.invalid' not found"),
]


@pytest.mark.parametrize("server, host, files, reason", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_the_link_says_why_once(sandbox, own_certs, server, host, files, reason):
    install_client_files(sandbox, make_certs())
    for path, source in files.items():
        sandbox.write(path, source if isinstance(source, bytes)
                      else (own_certs / source).read_bytes())
    Broker(sandbox, make_certs(), server=server).start()
    run_link(sandbox, host)
    said = reasons(sandbox)
    assert any(reason in r for r in said), said
    # Said once per cause, however many attempts failed the same way.
    assert len(said) == len(set(said)), said
