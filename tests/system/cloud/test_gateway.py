"""The cloud link inside the real ferrox_master: configured from UCI, with its pollers."""

import json
import subprocess
import time

import pytest

from conftest import DEVICE
from test_tag_writes import FERROX_SIM, start_sim, wait_log
from testbed.broker import Broker, install_client_files


def uci(kind, section, **options):
    return "".join([f"config {kind} '{section}'\n"] +
                   [f"\toption {k} '{v}'\n" for k, v in options.items()]) + "\n"


def configure(sb, plcs, host="localhost", plc_options=None):
    """plcs: (serial, port, tags) of ferrox-protocol TCP PLCs; plc_options: more options of
    every PLC's section."""
    ferrox = assets = ""
    for i, (serial, port, tags) in enumerate(plcs):
        ferrox += uci("plc_device", f"p{i}", name=f"plc{i}", section_id=f"s{i}",
                      serial_number=serial, plc_model="ferrox", communication_method="tcp_ip",
                      ip_address="127.0.0.1", port=port, timeout=1, poll_retry=0, enabled=1,
                      **(plc_options or {}))
        assets += uci("asset", f"a{i}", plc_name=f"plc{i}", id=f"asset{i}", section_id=f"s{i}",
                      asset_name=f"asset {i}", gps=0, getdata_enabled=1)
        for j, (tag_id, access, data_type, address) in enumerate(tags):
            assets += uci(f"tag_s{i}", f"t{i}_{j}", tag_id=tag_id, name=tag_id, access=access,
                          data_type=data_type, address=address)
    sb.write_config("ferrox", ferrox)
    sb.write_config("ferrox_alarms", "")
    sb.write_config("orb_assets", uci("general_settings", "general_settings", mqtt_host=host,
                                      orb_device_id=DEVICE) + assets)
    sb.write_config("orbhub", uci("general_settings", "general_settings", quec_services=0))


def start_gateway(sb):
    return sb.spawn([sb.bin("ferrox_master")], stdout=subprocess.DEVNULL)


def test_missing_tls_file_ends_the_daemon(sandbox, certs):
    install_client_files(sandbox, certs, skip=("key", "ca"))
    Broker(sandbox, certs).start()
    configure(sandbox, [("S1", 20256, [("w", "RW", 3, 100)])])
    p = sandbox.run([sandbox.bin("ferrox_master")], timeout=30)
    assert p.returncode == 1
    msgs = [r.msg.rstrip("\n") for r in sandbox.syslog() if "missing, exiting" in r.msg]
    assert msgs == ["FERROX: AWS key file is missing, exiting"]


def test_hanging_write_does_not_stop_other_plcs(cloud):
    s2_topic = f"v1/device/{DEVICE}/asset/S2/tag"
    shadow = cloud.start_shadow(desired={"asset.S2.tag.publish.interval.sec": 1,
                                         "asset.S2.alert.publish.interval.sec": 0},
                                record=[s2_topic])
    start_sim(cloud.sb, [FERROX_SIM, "--tcp", "127.0.0.1:20257"], tcp_port=20257)
    # S1's PLC never answers (nobody on its port); S2's answers.
    configure(cloud.sb, [("S1", 20999, [("w", "RW", 3, 100)]),
                         ("S2", 20257, [("w", "RW", 3, 100)])])
    start_gateway(cloud.sb)
    shadow.wait_message(lambda m: m.topic == s2_topic, timeout=30)
    shadow.publish(f"v1/device/{DEVICE}/toasset/S1/tag", json.dumps({"values": {"tag.w": 1}}))
    time.sleep(1)
    start = shadow.mark()
    t0 = time.time()
    shadow.wait_message(lambda m: m.topic == s2_topic and m.t > t0 + 4, timeout=20, start=start)
    assert len([m for m in shadow.messages(s2_topic) if m.t > t0]) >= 3
    shadow.publish(f"v1/device/{DEVICE}/toasset/S2/tag", json.dumps({"values": {"tag.w": 2}}))
    wait_log(cloud.sb, lambda r: r["kind"] == "write" and r["value"] == 2, timeout=10)


def test_after_broker_restart_delta_and_write_are_acted_on(cloud):
    update = f"$aws/things/{DEVICE}/shadow/update"
    shadow = cloud.start_shadow(desired={"asset.S1.tag.publish.interval.sec": 1})
    start_sim(cloud.sb, [FERROX_SIM, "--tcp", "127.0.0.1:20256"], tcp_port=20256)
    configure(cloud.sb, [("S1", 20256, [("w", "RW", 3, 100)])])
    start_gateway(cloud.sb)
    cloud.sb.wait_syslog("FERROX: Have the initial state from AWS", timeout=30)
    cloud.broker.stop()
    time.sleep(2)  # the pollers' publishes fail meanwhile and want reconnects
    acked = sum("subscribtion to all topics acknowleged" in r.msg for r in cloud.sb.syslog())
    cloud.broker.start()
    shadow.wait_connected(2)
    cloud.sb.wait_syslog(lambda r: "subscribtion to all topics acknowleged" in r.msg and
                         sum("subscribtion to all topics acknowleged" in x.msg
                             for x in cloud.sb.syslog()) > acked, timeout=40)
    shadow.delta({"asset.S1.tag.publish.interval.sec": 3})
    # Health reports go to the same topic: the one with the period is the delta's.
    m = shadow.wait_message(lambda m: m.topic == update and "interval.sec" in m.payload,
                            timeout=15)
    assert json.loads(m.payload)["state"]["reported"]["asset.S1.tag.publish.interval.sec"] == 3
    shadow.publish(f"v1/device/{DEVICE}/toasset/S1/tag", json.dumps({"values": {"tag.w": 77}}))
    wait_log(cloud.sb, lambda r: r["kind"] == "write" and r["value"] == 77, timeout=15)


# report changed against the real poller and PLC simulator: a full message first, then
# nothing while the values stand still, a written tag alone once it changed, a full one
# every full_every_s and after a reconnect.
def test_report_changed_sends_changes_and_full_messages(cloud):
    topic = f"v1/device/{DEVICE}/asset/S1/tag"
    shadow = cloud.start_shadow(desired={"asset.S1.tag.publish.interval.sec": 1,
                                         "asset.S1.alert.publish.interval.sec": 0},
                                record=[topic])
    start_sim(cloud.sb, [FERROX_SIM, "--tcp", "127.0.0.1:20258"], tcp_port=20258)
    configure(cloud.sb, [("S1", 20258, [("w", "RW", 3, 100), ("r", "R", 3, 102)])],
              plc_options={"report": "changed", "full_every_s": 10})
    start_gateway(cloud.sb)
    first = shadow.wait_message(lambda m: m.topic == topic, timeout=30)
    assert set(json.loads(first.payload)["values"]) == {"tag.w", "tag.r"}
    time.sleep(4)
    quiet = [m for m in shadow.messages(topic) if m.t > first.t]
    assert quiet == [], [m.payload for m in quiet]
    mark = shadow.mark()
    shadow.publish(f"v1/device/{DEVICE}/toasset/S1/tag", json.dumps({"values": {"tag.w": 7}}))
    change = shadow.wait_message(lambda m: m.topic == topic, timeout=10, start=mark)
    assert json.loads(change.payload)["values"] == {"tag.w": 7}
    full = shadow.wait_message(lambda m: m.topic == topic and m.t > change.t and
                               len(json.loads(m.payload)["values"]) == 2, timeout=15,
                               start=mark)
    assert 8 <= full.t - first.t <= 13, full.t - first.t
    between = [m for m in shadow.messages(topic) if change.t < m.t < full.t]
    assert between == [], [m.payload for m in between]
    # Right after a full message: the one after the reconnect is full before 10 s are up.
    # It is the first message once the broker is gone: the values stand still, and the
    # gateway may send it before its subscriptions are acknowledged.
    acked = sum("subscribtion to all topics acknowleged" in r.msg for r in cloud.sb.syslog())
    mark = shadow.mark()
    cloud.broker.stop()
    down = time.time()
    cloud.broker.start()
    shadow.wait_connected(2)
    cloud.sb.wait_syslog(lambda r: "subscribtion to all topics acknowleged" in r.msg and
                         sum("subscribtion to all topics acknowleged" in x.msg
                             for x in cloud.sb.syslog()) > acked, timeout=40)
    again = shadow.wait_message(lambda m: m.topic == topic and m.t > down, timeout=10,
                                start=mark)
    assert again.t - full.t < 9.5, again.t - full.t
    assert set(json.loads(again.payload)["values"]) == {"tag.w", "tag.r"}
