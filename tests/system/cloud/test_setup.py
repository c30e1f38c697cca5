"""Set-up of the cloud link against a real TLS broker: subscriptions, the shadow get, the
release of the pollers, and the attempts that must fail."""

import json
import re
import time

import pytest

from testbed.broker import Broker, ShadowEmulator, install_client_files
from conftest import DEVICE, Harness, plc


def subscribe_lines(broker_log, client_id):
    """(topic, qos) of every SUBSCRIBE the broker got from client_id, in order."""
    out, current = [], None
    for line in broker_log.splitlines():
        m = re.search(r"Received SUBSCRIBE from (\S+)", line)
        if m:
            current = m.group(1)
            continue
        m = re.search(r"\t(\S+) \(QoS (\d)\)", line)
        if m and current == client_id:
            out.append((m.group(1), int(m.group(2))))
    return out


def subscribe_packets(broker_log, client_id):
    """[(topic, qos), ...] of each SUBSCRIBE the broker got from client_id, in order."""
    out, current = [], None
    for line in broker_log.splitlines():
        m = re.search(r"Received SUBSCRIBE from (\S+)", line)
        if m:
            current = m.group(1)
            if current == client_id:
                out.append([])
            continue
        m = re.search(r"\t(\S+) \(QoS (\d)\)", line)
        if m and current == client_id:
            out[-1].append((m.group(1), int(m.group(2))))
    return out


# Six PLCs: nine topics at QoS 1, in one SUBSCRIBE of eight and one of one (one QoS per
# packet, at most eight topics each); every topic acknowledged, after a reconnect as at the
# start.
def test_subscriptions_go_in_packets_of_up_to_eight_per_qos(cloud):
    cloud.start_shadow()
    serials = [f"S{i}" for i in range(1, 7)]
    h = cloud.harness([plc(s) for s in serials])
    assert h.wait_shadow()
    want = [(f"$aws/things/{DEVICE}/shadow/{t}", 1)
            for t in ("get/accepted", "get/rejected", "update/delta")]
    want += [(f"v1/device/{DEVICE}/toasset/{s}/tag", 1) for s in serials]
    by_qos = {}
    for t in want:
        by_qos.setdefault(t[1], []).append(t)
    expected = [g[i:i + 8] for g in by_qos.values() for i in range(0, len(g), 8)]
    assert [len(p) for p in expected] == [8, 1]
    assert subscribe_packets(cloud.broker.log(), DEVICE) == expected
    mark = len(cloud.sb.syslog())
    cloud.broker.stop()
    cloud.broker.start()
    cloud.sb.wait_syslog("FERROX: subscribtion to all topics acknowleged", timeout=40,
                         start=mark)
    packets = subscribe_packets(cloud.broker.log(), DEVICE)
    assert packets[-len(expected):] == expected


def test_setup_subscribes_in_order_gets_shadow_and_releases_pollers(cloud):
    shadow = cloud.start_shadow(desired={"asset.S1.tag.publish.interval.sec": 10,
                                         "asset.S2.alert.publish.interval.sec": 0})
    h = cloud.harness([plc("S1"), plc("S2")])
    assert h.wait_shadow()
    subs = subscribe_lines(cloud.broker.log(), DEVICE)
    assert subs == [
        (f"$aws/things/{DEVICE}/shadow/get/accepted", 1),
        (f"$aws/things/{DEVICE}/shadow/get/rejected", 1),
        (f"$aws/things/{DEVICE}/shadow/update/delta", 1),
        (f"v1/device/{DEVICE}/toasset/S1/tag", 1),
        (f"v1/device/{DEVICE}/toasset/S2/tag", 1),
    ]
    gets = shadow.messages(shadow.topic("get"))
    assert len(gets) == 1 and gets[0].payload == "" and gets[0].qos == 1
    s = h.state()
    assert [(p["tags_period"], p["alarms_period"]) for p in s["plcs"]] == [(10, 20), (0, 0)]
    cloud.sb.wait_syslog("FERROX: Have the initial state from AWS", timeout=5)


# A serial number that makes no write topic: empty, or one the library refuses as a filter.
@pytest.mark.parametrize("serial", ["", "S#1", "S+1"])
def test_plc_without_a_usable_write_topic_does_not_block_setup(cloud, serial):
    cloud.start_shadow()
    h = cloud.harness([plc(serial), plc("S2")])
    assert h.wait_shadow()
    topics = [t for t, _ in subscribe_lines(cloud.broker.log(), DEVICE)]
    assert topics == [f"$aws/things/{DEVICE}/shadow/get/accepted",
                      f"$aws/things/{DEVICE}/shadow/get/rejected",
                      f"$aws/things/{DEVICE}/shadow/update/delta",
                      f"v1/device/{DEVICE}/toasset/S2/tag"]


@pytest.mark.parametrize("mode", ["reject", "silent"])
def test_rejected_or_silent_shadow_fails_the_attempt_and_repeats(cloud, mode):
    shadow = cloud.start_shadow(mode=mode)
    h = cloud.harness([plc("S1")])
    cloud.sb.wait_syslog("FERROX: Failed to initiate AWS shadow", timeout=20)
    assert h.state()["shadow"] == 0
    # The next attempt asks again; once the shadow answers, polling is released.
    shadow.wait_message(lambda m: m.topic == shadow.topic("get"), timeout=20,
                        start=shadow.mark())
    shadow.set_mode("accept", {"asset.S1.tag.publish.interval.sec": 3})
    assert h.wait_shadow()
    assert h.state()["plcs"][0]["tags_period"] == 3


@pytest.mark.parametrize("missing,message", [
    (("cert", "key"), "FERROX: AWS certificate file is missing, exiting\n"),
    (("key",), "FERROX: AWS key file is missing, exiting\n"),
    (("ca",), "FERROX: AWS certificate authority file is missing, exiting\n"),
])
def test_missing_tls_file_exits_1_with_only_the_first_message(sandbox, certs, missing, message):
    install_client_files(sandbox, certs, skip=missing)
    Broker(sandbox, certs).start()
    sandbox.write("/tmp/harness.json", json.dumps(
        {"broker": "localhost", "device": DEVICE, "plcs": [plc("S1")]}))
    p = sandbox.run([sandbox.bin("cloud_harness"), "/tmp/harness.json"], timeout=20)
    assert p.returncode == 1
    missing_msgs = [r.msg for r in sandbox.syslog() if "missing, exiting" in r.msg]
    assert [m.rstrip("\n") for m in missing_msgs] == [message.rstrip("\n")]


@pytest.mark.parametrize("server,host", [
    ("wrong_ca", "localhost"),
    ("wrong_ca", "127.0.0.1"),
    ("other_host", "localhost"),
    ("other_host", "127.0.0.1"),
])
def test_broker_certificate_from_another_ca_or_host_is_refused(sandbox, certs, server, host):
    install_client_files(sandbox, certs)
    broker = Broker(sandbox, certs, server=server).start()
    h = Harness(sandbox, {"broker": host, "device": DEVICE, "plcs": [plc("S1")]})
    try:
        # The handshake is tried again and again, and never gets past TLS.
        deadline = time.monotonic() + 15
        while broker.log().count("New connection from") < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert broker.log().count("New connection from") >= 2
        assert "as dev1" not in broker.log()
        assert h.state()["shadow"] == 0
    finally:
        h.stop()


@pytest.mark.parametrize("host", ["localhost", "127.0.0.1"])
def test_broker_capped_at_tls12(sandbox, certs, host):
    install_client_files(sandbox, certs)
    broker = Broker(sandbox, certs, tls12_only=True).start()
    ShadowEmulator(sandbox, certs, DEVICE, host=host).start()
    h = Harness(sandbox, {"broker": host, "device": DEVICE, "plcs": [plc("S1")]})
    try:
        assert h.wait_shadow()
    finally:
        h.stop()
    # The cap holds: a TLS 1.3 handshake with this broker fails, a 1.2 one works.
    def handshake(flag):
        return sandbox.run(["openssl", "s_client", flag, "-connect", "127.0.0.1:8883",
                            "-CAfile", "/etc/aws_root_ca.pem", "-cert", "/etc/aws_cert.pem",
                            "-key", "/etc/aws_key.pem", "-brief"], timeout=10, input="")
    assert handshake("-tls1_3").returncode != 0
    assert "TLSv1.2" in handshake("-tls1_2").stderr


# The keep-alive the CONNECT carries is the option's (the broker logs it as "k<seconds>").
@pytest.mark.parametrize("link,shown", [({}, "k60"), ({"keepalive_s": 600}, "k600")])
def test_connect_carries_the_configured_keepalive(cloud, link, shown):
    cloud.start_shadow()
    h = cloud.harness([plc("S1")], **link)
    assert h.wait_shadow()
    lines = [l for l in cloud.broker.log().splitlines()
             if "New client connected" in l and f" as {DEVICE} " in l]
    assert lines and all(re.search(rf"\b{shown}\b", l) for l in lines), lines
