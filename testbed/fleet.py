"""A fleet of real ferrox_master processes in one sandbox: each router in its own mount
namespace with its own /etc/config (own client id, own PLC serial), all polling one
simulated ferrox PLC, all reaching one TLS mosquitto through the relay (testbed/relay.py),
which cuts them off or makes their links half-open while the cloud side (fleet_cloud,
below) stays connected straight to the broker. The cloud side answers every router's
shadow get and records every telemetry message (QoS 1, persistent session).

    figures = run_fleet(n, outage_s, mode, binary=None, general=None)

mode: "cut" (connections closed, new ones accepted and closed at once) or "drop" (half-open:
bytes vanish). Returns a dict of figures; see bench/README.md for their meaning."""

import json
import os
import subprocess
import sys
import threading
import time
import zlib

from testbed import broker
from testbed.plant import (PY, Plc, ferrox_tcp_plc, start_daemons, uci, wait_for,
                                write_configuration)
from testbed.relay import Relay
from testbed.sandbox import Sandbox

PLC_PORT = 20256
PERIOD_S = 2
RECORD = "/tmp/fleet-cloud.jsonl"


def device(i):
    return "fleet%03d" % i


def router_configs(sb, n, general):
    """/fleet/<device>/config for each router: the testbed's configuration with the
    router's own device id and PLC serial."""
    for i in range(n):
        dev = device(i)
        plc = Plc("press", "SN-" + dev, [dict(data_type=3, tag_id="w", name="nw", access="RW",
                                              address=100)],
                  communication_method="tcp_ip", plc_model="fx200", ip_address="127.0.0.1",
                  port=PLC_PORT)
        write_configuration(sb, [plc], general=general)
        d = "/fleet/%s/config" % dev
        sb.mkdir(d)
        for pkg in ("ferrox", "orb_assets", "ferrox_alarms", "orbhub"):
            text = sb.read("/etc/config/" + pkg)
            text = text.replace("option orb_device_id '%s'" % broker_device(),
                                "option orb_device_id '%s'" % dev)
            sb.write("%s/%s" % (d, pkg), text)


def broker_device():
    from testbed.plant import DEVICE_ID
    return DEVICE_ID


def start_router(sb, binary, dev):
    # Each router its own configuration and its own /var/run, as on a real router: the
    # gateway's pid file lock allows one gateway per /var/run.
    cmd = ("mount --bind /fleet/%s/config /etc/config && mount -t tmpfs fleet-run /var/run "
           "&& exec %s" % (dev, binary))
    return sb.spawn(["unshare", "-m", "--propagation", "private", "sh", "-c", cmd])


CLOUD = r'''
import json, ssl, sys, time, threading
import paho.mqtt.client as mqtt
opts = json.loads(sys.argv[1])
out = open(opts["record"], "a", buffering=1)
lock = threading.Lock()
def emit(**e):
    with lock:
        out.write(json.dumps(e) + "\n")
c = mqtt.Client(client_id="fleet-cloud", clean_session=False)
c.tls_set(ca_certs=opts["ca"], certfile=opts["cert"], keyfile=opts["key"],
          cert_reqs=ssl.CERT_REQUIRED, tls_version=ssl.PROTOCOL_TLS_CLIENT)
c.max_inflight_messages_set(1000)
c.max_queued_messages_set(0)
def on_connect(cl, u, f, rc):
    cl.subscribe([("$aws/things/+/shadow/get", 1), ("v1/device/+/asset/+/tag", 1)])
    emit(event="connected", t=time.time())
def on_message(cl, u, m):
    now = time.time()
    parts = m.topic.split("/")
    if m.topic.startswith("$aws/things/"):
        dev = parts[2]
        emit(event="get", dev=dev, t=now)
        doc = {"state": {"desired": {"asset.SN-%s.tag.publish.interval.sec" % dev: opts["period"],
                                     "asset.SN-%s.alert.publish.interval.sec" % dev: 0}}}
        cl.publish("$aws/things/%s/shadow/get/accepted" % dev, json.dumps(doc), qos=1)
    else:
        try:
            ts = json.loads(m.payload)["ts"]
        except Exception:
            ts = None
        emit(event="tel", dev=parts[2], ts=ts, crc=__import__("zlib").crc32(m.payload), t=now)
c.on_connect = on_connect
c.on_message = on_message
c.connect(opts["host"], opts["port"], keepalive=30)
c.loop_forever()
'''


def start_cloud(sb, certs):
    d = broker.BROKER_DIR
    sb.write(d + "/fleet-ca.pem", open(os.path.join(certs, "ca.pem"), "rb").read())
    sb.write(d + "/fleet-client.pem", open(os.path.join(certs, "client.pem"), "rb").read())
    sb.write(d + "/fleet-client.key", open(os.path.join(certs, "client.key"), "rb").read(),
             mode=0o600)
    opts = {"record": RECORD, "host": "localhost", "port": Relay.BROKER_PORT, "period": PERIOD_S,
            "ca": d + "/fleet-ca.pem", "cert": d + "/fleet-client.pem",
            "key": d + "/fleet-client.key"}
    proc = sb.spawn([PY, "-c", CLOUD, json.dumps(opts)])
    wait_for(lambda: sb.exists(RECORD) and "connected" in sb.read(RECORD), 15, "the fleet cloud")
    return proc


def events(sb):
    try:
        text = sb.read(RECORD)
    except OSError:
        return []
    out = []
    for line in text.splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass  # a line being written
    return out


def status_kb(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def log(msg):
    print("fleet: " + msg, file=sys.stderr, flush=True)


def run_fleet(n, outage_s, mode, binary=None, general=None, settle_s=35, tail_s=40):
    """One fleet run; returns its figures."""
    with Sandbox() as sb:
        binary = binary or sb.bin("ferrox_master")
        certs = broker.make_certs()
        broker.install_client_files(sb, certs)
        mq = broker.Broker(sb, certs, port=Relay.BROKER_PORT)
        # Many routers: more than the default listener backlog and file descriptors.
        mq.start()
        relay = Relay(sb).start()
        start_cloud(sb, certs)
        start_daemons(sb)
        ferrox_tcp_plc(sb, PLC_PORT, {"values": {"MI:100": 7}}, name="fleetplc")
        router_configs(sb, n, general)
        routers = [start_router(sb, binary, device(i)) for i in range(n)]
        devs = {device(i) for i in range(n)}

        def publishing(since):
            return {e["dev"] for e in events(sb) if e["event"] == "tel" and e["t"] > since}

        t_start = time.time()
        wait_for(lambda: publishing(t_start) >= devs, 300, "telemetry from every router",
                 lambda: sorted(devs - publishing(t_start)))
        log("%d routers publishing after %.1f s" % (n, time.time() - t_start))
        # Connected 30 s and more: every router's backoff is back at its start.
        time.sleep(settle_s)
        t_cut = relay.set(mode)
        log("%s for %d s" % (mode, outage_s))
        time.sleep(outage_s)
        t_back = relay.set("pass")

        def resubscribed():
            return {e["dev"] for e in events(sb) if e["event"] == "get" and e["t"] > t_back}

        deadline = 600
        wait_for(lambda: resubscribed() >= devs, deadline, "every router subscribed again",
                 lambda: sorted(devs - resubscribed()))
        back = {}
        for e in events(sb):
            if e["event"] == "get" and e["t"] > t_back and e["dev"] not in back:
                back[e["dev"]] = e["t"] - t_back
        log("all back %.1f s after the link" % max(back.values()))
        # The backlog drains behind the live telemetry: wait for a cycle made well after
        # the last router came back, then a little longer for stragglers.
        t_last = t_back + max(back.values())
        wait_for(lambda: all(any(e["event"] == "tel" and e["dev"] == d and e["ts"]
                                 and int(e["ts"]) / 1000.0 > t_last + 5 for e in events(sb))
                             for d in devs), 300, "live telemetry after the reconnect")
        time.sleep(tail_s if outage_s > 60 else 10)
        hwm = [status_kb(p.command_pid() or 0, "VmHWM") for p in routers]
        ev = events(sb)
        accepts = relay.accepts(t_cut)
    # ---- figures ----
    during = [t for t in accepts if t < t_back]
    bins = {}
    for t in during:
        bins[int(t - t_cut)] = bins.get(int(t - t_cut), 0) + 1
    peak = max(bins.values(), default=0)
    late = [t for t in during if t >= t_cut + 30]
    mean_late = len(late) / max(1.0, (t_back - (t_cut + 30)))
    lost, dup, dup_diff = [], [], 0
    for d in sorted(devs):
        tel = [e for e in ev if e["event"] == "tel" and e["dev"] == d and e["ts"]]
        by_ts = {}
        for e in tel:
            by_ts.setdefault(e["ts"], set()).add(e["crc"])
        dup_diff += sum(1 for v in by_ts.values() if len(v) > 1)
        ts = sorted(int(t) / 1000.0 for t in by_ts)
        window = [t for t in ts if t_cut - 10 <= t <= t_last]
        missing = 0
        for a, b in zip(window, window[1:]):
            if b - a > 1.5 * PERIOD_S + 0.6:
                missing += int(round((b - a) / PERIOD_S)) - 1
        lost.append(missing)
        dup.append(len(tel) - len(by_ts))
    return {
        "routers": n, "mode": mode, "outage_s": outage_s,
        "attempts_peak_per_s": peak,
        "attempts_mean_per_s_after_30s": round(mean_late, 2),
        "attempts_during_outage": len(during),
        "all_back_s": round(max(back.values()), 1),
        "median_back_s": round(sorted(back.values())[len(back) // 2], 1),
        "lost_per_plc_max": max(lost), "lost_per_plc_mean": round(sum(lost) / n, 1),
        "dup_per_plc_max": max(dup), "dup_per_plc_mean": round(sum(dup) / n, 1),
        "dups_differing": dup_diff,
        "peak_rss_kb_max": max(hwm), "peak_rss_kb_median": sorted(hwm)[n // 2],
    }
