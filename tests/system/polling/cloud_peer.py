#!/usr/bin/python3
"""The cloud's end of the link for the polling tests, run inside the sandbox: a TLS client of
the test broker that records telemetry, answers shadow gets and publishes what the test
drops into its outbox.

    cloud_peer.py --thing DEV --shadow /tmp/cloud/shadow.json --dir /tmp/cloud
                  --ca CA --cert CERT --key KEY [--host 127.0.0.1] [--port 8883]

<dir>/messages.jsonl gets one JSON line per message received: {"t", "topic", "payload"}.
Every <dir>/outbox/*.json ({"topic": ..., "payload": text}) is published (QoS 1) and removed.
<dir>/ready appears once every subscription is acknowledged.
"""

import argparse
import json
import os
import ssl
import sys
import time

import paho.mqtt.client as mqtt

OUTBOX_POLL_S = 0.05


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--thing", required=True)
    ap.add_argument("--shadow", required=True, help="JSON of the desired state")
    ap.add_argument("--dir", required=True)
    ap.add_argument("--ca", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8883)
    args = ap.parse_args()
    shadow = "$aws/things/%s/shadow" % args.thing
    outbox = os.path.join(args.dir, "outbox")
    os.makedirs(outbox, exist_ok=True)
    log = open(os.path.join(args.dir, "messages.jsonl"), "a")
    subs = [("v1/device/+/asset/+/tag", 0), (shadow + "/get", 1), (shadow + "/update", 1)]
    pending = set()

    def on_connect(client, userdata, flags, rc):
        for topic, qos in subs:
            pending.add(client.subscribe(topic, qos)[1])

    def on_subscribe(client, userdata, mid, granted):
        pending.discard(mid)
        if not pending:
            open(os.path.join(args.dir, "ready"), "w").close()

    def on_message(client, userdata, msg):
        text = msg.payload.decode("utf-8", errors="surrogateescape")
        log.write(json.dumps({"t": time.time(), "topic": msg.topic,
                              "payload": text}, ensure_ascii=True) + "\n")
        log.flush()
        if msg.topic == shadow + "/get":
            with open(args.shadow) as f:
                desired = json.load(f)
            client.publish(shadow + "/get/accepted",
                           json.dumps({"state": {"desired": desired}}), qos=1)

    client = mqtt.Client(client_id="cloud-peer-%d" % os.getpid())
    client.tls_set(ca_certs=args.ca, certfile=args.cert, keyfile=args.key,
                   tls_version=ssl.PROTOCOL_TLS_CLIENT)
    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    deadline = time.monotonic() + 10
    while True:
        try:
            client.connect(args.host, args.port, keepalive=30)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    client.loop_start()
    while True:
        for name in sorted(os.listdir(outbox)):
            path = os.path.join(outbox, name)
            if not name.endswith(".json"):
                continue
            with open(path) as f:
                msg = json.load(f)
            client.publish(msg["topic"], msg["payload"], qos=1).wait_for_publish()
            os.remove(path)
        time.sleep(OUTBOX_POLL_S)


if __name__ == "__main__":
    sys.exit(main())
