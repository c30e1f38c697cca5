"""Fixtures of the cloud-link system tests: certificates once per session, a TLS broker and
a shadow emulator in the test's sandbox, and the cloud harness (the real cloud link with
PLC records from JSON) or the real ferrox_master."""

import json
import os
import queue
import subprocess
import threading
import time

import pytest

from testbed.broker import Broker, ShadowEmulator, install_client_files, make_certs
from testbed.relay import Relay

DEVICE = "dev1"
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


@pytest.fixture(scope="session")
def certs():
    return make_certs()


class Harness:
    """cloud_harness in the sandbox; commands and "@@ " replies over its stdin/stdout."""

    def __init__(self, sb, config):
        self.sb = sb
        sb.write("/tmp/harness.json", json.dumps(config))
        self.proc = sb.popen([sb.bin("cloud_harness"), "/tmp/harness.json"],
                             stdin=subprocess.PIPE, text=True, bufsize=1)
        self.replies = queue.Queue()
        self.stdout = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("@@ "):
                self.replies.put(json.loads(line[3:]))
            else:
                self.stdout.append(line)

    def command(self, line, timeout=60.0):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        try:
            return self.replies.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no reply to {line!r} in {timeout}s") from None

    def wait_shadow(self):
        return self.command("wait_shadow", timeout=40)["shadow"] == 1

    def send(self, plc, payload, timeout=10.0):
        """Queues a payload (returns at once); what the PLC's store holds afterwards."""
        return self.command(f"send {plc} {payload}", timeout)["store"]

    def store(self, plc):
        return self.command(f"store {plc}")["store"]

    def wait_store_empty(self, plc, timeout=30.0):
        return self.wait_until(lambda: not self.store(plc), timeout, "store %d empty" % plc)

    def wait_until(self, probe, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            got = probe()
            if got:
                return got
            if time.monotonic() >= deadline:
                raise TimeoutError("%s: not after %ss" % (what, timeout))
            time.sleep(0.1)

    def state(self):
        return self.command("state")

    def wait_state(self, pred, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            s = self.state()
            if pred(s):
                return s
            if time.monotonic() >= deadline:
                raise TimeoutError(f"state never matched: {s}")
            time.sleep(0.1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def plc(serial, **kw):
    """A PLC record for the harness; defaults make a ferrox TCP PLC nobody polls."""
    d = {"serial": serial, "name": f"plc-{serial}", "model": "ferrox", "method": "tcp_ip",
         "ip": "127.0.0.1", "port": 15020, "timeout": 1, "tags": []}
    d.update(kw)
    return d


def _cloud(sandbox, certs, relay):

    class Cloud:
        sb = sandbox
        harnesses = []

        def __init__(self, relay=False):
            install_client_files(sandbox, certs)
            # With the relay, the link reaches the broker through it and the shadow emulator
            # (the cloud side) goes straight to the broker, so the link alone can be cut.
            port = Relay.BROKER_PORT if relay else None
            self.port = port
            self.broker = Broker(sandbox, certs, **({"port": port} if port else {})).start()
            self.relay = Relay(sandbox).start() if relay else None
            self.shadow = None

        def start_shadow(self, mode="accept", desired=None, record=()):
            kw = {"port": self.port} if self.port else {}
            self.shadow = ShadowEmulator(sandbox, certs, DEVICE, mode=mode, desired=desired,
                                         record=record, **kw).start()
            return self.shadow

        def harness(self, plcs, broker="localhost", device=DEVICE, **link):
            """link: the cloud link's options (telemetry_qos, store_kb, spool_dir, ...)."""
            h = Harness(sandbox, {"broker": broker, "device": device, "plcs": plcs, **link})
            self.harnesses.append(h)
            return h

    c = Cloud(relay)
    try:
        yield c
    finally:
        for h in c.harnesses:
            h.stop()


@pytest.fixture
def cloud(sandbox, certs):
    """A sandbox with the TLS files, a running broker and a shadow emulator that accepts."""
    yield from _cloud(sandbox, certs, relay=False)


@pytest.fixture
def relayed_cloud(sandbox, certs):
    """As cloud, with the relay between the link and the broker (cloud.relay)."""
    yield from _cloud(sandbox, certs, relay=True)
