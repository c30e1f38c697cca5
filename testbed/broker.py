"""The cloud side of the testbed: a TLS mosquitto broker inside the router sandbox, the
throwaway certificates it and the gateway use, and a device-shadow emulator.

Host side (tests, demo):

    certs = make_certs()                      # once per process, cached in a temp dir
    install_client_files(sb, certs)           # /etc/aws_root_ca.pem, aws_cert.pem, aws_key.pem
    broker = Broker(sb, certs).start()        # 127.0.0.1:8883, require_certificate true
    shadow = ShadowEmulator(sb, certs, "dev1", doc={...}).start()
    shadow.delta({"asset.S1.tag.publish.interval.sec": 5})
    shadow.wait_message(lambda m: m.topic.endswith("/shadow/update"), timeout=10)
    broker.stop(); broker.start()             # link loss

Broker variants: server="localhost" (CA "ca", names localhost and 127.0.0.1),
server="wrong_ca" (same names, signed by an unrelated CA), server="other_host" (right CA,
made out for broker.invalid only); tls12_only=True caps the broker at TLS 1.2 with an
OpenSSL configuration (MinProtocol and MaxProtocol TLSv1.2) in its environment.

Inside the sandbox this file also runs as the emulator itself:
    python3 broker.py emulator <json options>
reading JSON commands on stdin and writing JSON events on stdout.
"""

import collections
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
BROKER_DIR = "/tmp/broker"  # inside the sandbox
PORT = 8883
CLIENT_FILES = {"ca": "/etc/aws_root_ca.pem", "cert": "/etc/aws_cert.pem",
                "key": "/etc/aws_key.pem"}

_certs_lock = threading.Lock()
_certs = None


# ---- certificates ----------------------------------------------------------------------

def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def _make_ca(d, name):
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
             "-subj", f"/CN=Test {name} CA", "-keyout", f"{name}.key", "-out", f"{name}.pem",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)


def _make_leaf(d, name, ca, cn, san, usage):
    ext = os.path.join(d, f"{name}.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                f"extendedKeyUsage={usage}\n")
        if san:
            f.write(f"subjectAltName={san}\n")
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={cn}",
             "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=d)
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
             "-CAcreateserial", "-days", "3650", "-sha256", "-extfile", ext,
             "-out", f"{name}.pem", cwd=d)


def make_certs():
    """Directory with ca, other_ca, server (localhost/127.0.0.1), wrong_ca_server,
    other_host_server and client (.pem/.key); made once per process."""
    global _certs
    with _certs_lock:
        if _certs and os.path.exists(os.path.join(_certs, "done")):
            return _certs
        d = tempfile.mkdtemp(prefix="ferrox-certs-")
        _make_ca(d, "ca")
        _make_ca(d, "other_ca")
        _make_leaf(d, "server", "ca", "localhost", "DNS:localhost,IP:127.0.0.1", "serverAuth")
        _make_leaf(d, "wrong_ca_server", "other_ca", "localhost", "DNS:localhost,IP:127.0.0.1",
                   "serverAuth")
        _make_leaf(d, "other_host_server", "ca", "broker.invalid", "DNS:broker.invalid",
                   "serverAuth")
        _make_leaf(d, "client", "ca", "ferrox-router", None, "clientAuth")
        open(os.path.join(d, "done"), "w").close()
        _certs = d
        return d


def _read(certs, name):
    with open(os.path.join(certs, name), "rb") as f:
        return f.read()


def install_client_files(sb, certs, ca="ca", skip=()):
    """The gateway's three TLS files; names in skip ("ca", "cert", "key") are left out."""
    sources = {"ca": f"{ca}.pem", "cert": "client.pem", "key": "client.key"}
    for what, path in CLIENT_FILES.items():
        if what in skip:
            if sb.exists(path):
                sb.remove(path)
            continue
        sb.write(path, _read(certs, sources[what]), mode=0o600 if what == "key" else 0o644)


# ---- broker ------------------------------------------------------------------------------

TLS12_OPENSSL_CONF = """openssl_conf = default_conf
[default_conf]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
MinProtocol = TLSv1.2
MaxProtocol = TLSv1.2
"""


class Broker:
    def __init__(self, sb, certs, server="localhost", tls12_only=False, listen="127.0.0.1",
                 queue_qos0=False, port=PORT):
        self.sb, self.certs, self.tls12_only = sb, certs, tls12_only
        self.port = port
        self.proc = None
        prefix = {"localhost": "server", "wrong_ca": "wrong_ca_server",
                  "other_host": "other_host_server"}[server]
        sb.mkdir(BROKER_DIR)
        sb.write(f"{BROKER_DIR}/ca.pem", _read(certs, "ca.pem"))
        sb.write(f"{BROKER_DIR}/server.pem", _read(certs, f"{prefix}.pem"))
        sb.write(f"{BROKER_DIR}/server.key", _read(certs, f"{prefix}.key"), mode=0o600)
        sb.write(f"{BROKER_DIR}/openssl-tls12.cnf", TLS12_OPENSSL_CONF)
        sb.write(f"{BROKER_DIR}/mosquitto.conf", "\n".join([
            "user root",
            "per_listener_settings false",
            "allow_anonymous true",
            # The shadow emulator keeps a persistent session, so that like the real shadow
            # service it never misses a get, even right after a broker restart.
            "persistence true",
            f"persistence_location {BROKER_DIR}/",
            "autosave_interval 1",
            # Opt-in: QoS 0 telemetry that arrives while the recorder is still reconnecting
            # after a restart waits in its session instead of being dropped.
            "queue_qos0_messages %s" % ("true" if queue_qos0 else "false"),
            f"log_dest file {BROKER_DIR}/mosquitto.log",
            "log_type all",
            "connection_messages true",
            f"listener {port} {listen}",
            f"cafile {BROKER_DIR}/ca.pem",
            f"certfile {BROKER_DIR}/server.pem",
            f"keyfile {BROKER_DIR}/server.key",
            "require_certificate true",
            "use_identity_as_username false",
            ""]))

    def start(self, timeout=10.0):
        log = f"{BROKER_DIR}/mosquitto.log"
        start_at = len(self.log())
        env = {"OPENSSL_CONF": f"{BROKER_DIR}/openssl-tls12.cnf"} if self.tls12_only else None
        self.proc = self.sb.spawn(["mosquitto", "-c", f"{BROKER_DIR}/mosquitto.conf"], env=env,
                                  stderr=subprocess.PIPE)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if f"Opening ipv4 listen socket on port {self.port}" in self.log()[start_at:]:
                return self
            if self.proc.poll() is not None:
                err = self.proc.stderr.read().decode(errors="replace")
                raise RuntimeError(f"mosquitto ended: {err} {self.log()[start_at:]}")
            time.sleep(0.02)
        raise TimeoutError(f"mosquitto not listening after {timeout}s: {log}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def log(self):
        try:
            return self.sb.read(f"{BROKER_DIR}/mosquitto.log")
        except (OSError, FileNotFoundError):
            return ""

    def wait_log(self, text, timeout=10.0, start=0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log()[start:]:
                return
            time.sleep(0.05)
        raise TimeoutError(f"{text!r} not in the broker log after {timeout}s:\n{self.log()}")


# ---- shadow emulator, host side ----------------------------------------------------------

Message = collections.namedtuple("Message", "topic payload qos retain t")


class ShadowEmulator:
    """Answers "$aws/things/<device>/shadow/get" with get/accepted (mode "accept", the
    document {"state":{"desired":desired}}), get/rejected (mode "reject") or nothing
    (mode "silent"); records ".../shadow/update" and every topic in record."""

    def __init__(self, sb, certs, device, mode="accept", desired=None, record=(),
                 host="localhost", client_id="shadow-emulator", port=PORT):
        self.sb, self.device = sb, device
        self.opts = {"device": device, "mode": mode, "desired": desired or {},
                     "record": list(record), "host": host, "port": port,
                     "client_id": client_id, "ca": f"{BROKER_DIR}/emu-ca.pem",
                     "cert": f"{BROKER_DIR}/emu-client.pem", "key": f"{BROKER_DIR}/emu-client.key"}
        sb.mkdir(BROKER_DIR)
        sb.write(self.opts["ca"], _read(certs, "ca.pem"))
        sb.write(self.opts["cert"], _read(certs, "client.pem"))
        sb.write(self.opts["key"], _read(certs, "client.key"), mode=0o600)
        self.events = []
        self._cond = threading.Condition()
        self.proc = None
        self.version = 0

    def start(self, timeout=10.0):
        self.proc = self.sb.spawn([PYTHON, os.path.join(HERE, "broker.py"), "emulator",
                                   json.dumps(self.opts)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        threading.Thread(target=self._reader, daemon=True).start()
        self.wait_event(lambda e: e.get("event") == "ready", timeout)
        return self

    def _reader(self):
        for line in self.proc.stdout:
            try:
                e = json.loads(line)
            except ValueError:
                continue
            with self._cond:
                self.events.append(e)
                self._cond.notify_all()

    def _send(self, cmd):
        self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
        self.proc.stdin.flush()

    def wait_event(self, pred, timeout, start=0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for e in self.events[start:]:
                    if pred(e):
                        return e
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None):
                    err = self.proc.stderr.read().decode(errors="replace") \
                        if self.proc.poll() is not None else ""
                    raise TimeoutError(f"no matching emulator event in {timeout}s: "
                                       f"{self.events[-20:]} {err}")
                self._cond.wait(min(left, 0.1))

    def messages(self, topic=None, start=0):
        """Messages recorded so far (on `topic` only, when given), from event `start` on."""
        with self._cond:
            return [Message(e["topic"], e["payload"], e["qos"], e["retain"], e["t"])
                    for e in self.events[start:] if e.get("event") == "message"
                    and (topic is None or e["topic"] == topic)]

    def raw_messages(self, topic, start=0):
        """The bytes of the messages on `topic` (payload shows them decoded as text)."""
        with self._cond:
            return [bytes.fromhex(e["hex"]) for e in self.events[start:]
                    if e.get("event") == "message" and e["topic"] == topic and "hex" in e]

    def wait_message(self, pred, timeout=10.0, start=0):
        e = self.wait_event(lambda e: e.get("event") == "message" and pred(
            Message(e["topic"], e["payload"], e["qos"], e["retain"], e["t"])), timeout, start)
        return Message(e["topic"], e["payload"], e["qos"], e["retain"], e["t"])

    def mark(self):
        """Index of the next event, for waits that only look at what comes later."""
        with self._cond:
            return len(self.events)

    def topic(self, suffix):
        return f"$aws/things/{self.device}/shadow/{suffix}"

    def delta(self, state):
        self.version += 1
        self.publish(self.topic("update/delta"),
                     json.dumps({"version": self.version, "timestamp": int(time.time()),
                                 "state": state}), qos=1)

    def publish(self, topic, payload, qos=0):
        """payload: a text, or bytes sent exactly as they are (any bytes, not only UTF-8)."""
        if isinstance(payload, (bytes, bytearray)):
            self._send({"cmd": "publish", "topic": topic, "payload_hex": payload.hex(),
                        "qos": qos})
        else:
            self._send({"cmd": "publish", "topic": topic, "payload": payload, "qos": qos})
        self.wait_event(lambda e: e.get("event") == "published" and e["topic"] == topic, 10)

    def set_mode(self, mode, desired=None):
        self._send({"cmd": "mode", "mode": mode, "desired": desired})

    def wait_connected(self, count, timeout=20.0):
        """Waits until the emulator has connected `count` times (1 at start)."""
        self.wait_event(lambda e: e.get("event") == "ready" and e["n"] >= count, timeout)


# ---- shadow emulator, sandbox side ---------------------------------------------------------

def _emulator_main(opts):
    import ssl
    import paho.mqtt.client as mqtt

    out_lock = threading.Lock()

    def emit(**e):
        with out_lock:
            sys.stdout.write(json.dumps(e) + "\n")
            sys.stdout.flush()

    state = {"mode": opts["mode"], "desired": opts["desired"], "connects": 0}
    dev = opts["device"]
    get_topic = f"$aws/things/{dev}/shadow/get"
    update_topic = f"$aws/things/{dev}/shadow/update"
    watched = [get_topic, update_topic] + opts["record"]

    client = mqtt.Client(client_id=opts["client_id"], clean_session=False)
    client.tls_set(ca_certs=opts["ca"], certfile=opts["cert"], keyfile=opts["key"],
                   cert_reqs=ssl.CERT_REQUIRED, tls_version=ssl.PROTOCOL_TLS_CLIENT)
    client.reconnect_delay_set(min_delay=1, max_delay=1)

    def on_connect(c, userdata, flags, rc):
        if rc != 0:
            return
        res = c.subscribe([(t, 1) for t in watched])
        state["sub_mid"] = res[1]

    def on_subscribe(c, userdata, mid, granted):
        if mid == state.get("sub_mid"):
            state["connects"] += 1
            emit(event="ready", n=state["connects"])

    # The broker's own resends to this session: paho acknowledges a QoS 1 message only after
    # on_message, so a broker stopped in between keeps it unacknowledged and sends it again,
    # flagged DUP under the same message id, after its restart. That is this hop's
    # redelivery, not a second message from the publisher, so it is neither recorded nor
    # answered again. A publisher's own resend comes from the broker as a new message.
    last_by_mid = {}

    def on_message(c, userdata, msg):
        payload = msg.payload.decode(errors="replace")
        seen = (msg.topic, payload)
        if msg.qos > 0:
            if msg.dup and last_by_mid.get(msg.mid) == seen:
                emit(event="redelivered", topic=msg.topic, payload=payload, t=time.time())
                return
            last_by_mid[msg.mid] = seen
        emit(event="message", topic=msg.topic, payload=payload, qos=msg.qos,
             retain=bool(msg.retain), t=time.time(), hex=msg.payload.hex())
        if msg.topic == get_topic:
            if state["mode"] == "accept":
                doc = {"state": {"desired": state["desired"]}, "version": 1,
                       "timestamp": int(time.time())}
                c.publish(get_topic + "/accepted", json.dumps(doc), qos=1)
            elif state["mode"] == "reject":
                c.publish(get_topic + "/rejected",
                          json.dumps({"code": 404, "message": "No shadow exists"}), qos=1)

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.connect_async(opts["host"], opts["port"], keepalive=30)
    client.loop_start()
    for line in sys.stdin:
        try:
            cmd = json.loads(line)
        except ValueError:
            continue
        if cmd["cmd"] == "publish":
            payload = bytes.fromhex(cmd["payload_hex"]) if "payload_hex" in cmd else cmd["payload"]
            info = client.publish(cmd["topic"], payload, qos=cmd.get("qos", 0))
            if cmd.get("qos", 0) > 0:
                info.wait_for_publish(timeout=10)
            emit(event="published", topic=cmd["topic"])
        elif cmd["cmd"] == "mode":
            state["mode"] = cmd["mode"]
            if cmd.get("desired") is not None:
                state["desired"] = cmd["desired"]
    client.loop_stop()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "emulator":
        _emulator_main(json.loads(sys.argv[2]))
    else:
        sys.exit("usage: broker.py emulator <json options>")
