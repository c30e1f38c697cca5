"""A TCP relay between the routers and the broker that the test can cut. Runs in the
sandbox: `relay.py <listen host:port> <target host:port>`; commands on stdin, one a line:

  pass   forward new connections (existing ones keep their state)
  cut    close every connection; new ones are accepted and closed at once (a refused
         service the test can count)
  drop   half-open: every connection, old and new, stays open but its bytes are dropped
         silently in both directions; connections dropped once stay dead after "pass"

Events on stdout as JSON lines: {"event":"ready"}, {"event":"accept","t":..,"mode":..},
{"event":"mode","mode":..}."""

import json
import os
import queue
import select
import subprocess
import socket
import sys
import threading
import time

lock = threading.Lock()
state = {"mode": "pass"}
conns = []  # [client, upstream or None, dead]


def emit(**e):
    with lock:
        sys.stdout.write(json.dumps(e) + "\n")
        sys.stdout.flush()


def addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def close_all():
    for c in conns:
        for s in c[:2]:
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass
    conns.clear()


def serve(listen, target):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(listen)
    srv.listen(1024)
    emit(event="ready")
    while True:
        with lock:
            socks = [srv]
            for c in conns:
                socks += [s for s in c[:2] if s is not None]
        try:
            readable, _, _ = select.select(socks, [], [], 0.2)
        except (OSError, ValueError):
            continue  # a socket was closed meanwhile
        for s in readable:
            if s is srv:
                client, _ = srv.accept()
                mode = state["mode"]
                emit(event="accept", t=time.time(), mode=mode)
                if mode == "cut":
                    client.close()
                    continue
                up = None
                if mode == "pass":
                    try:
                        up = socket.create_connection(target, timeout=5)
                    except OSError:
                        client.close()
                        continue
                with lock:
                    conns.append([client, up, mode == "drop"])
                continue
            with lock:
                entry = next((c for c in conns if s in c[:2]), None)
            if entry is None:
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                with lock:
                    for x in entry[:2]:
                        if x is not None:
                            x.close()
                    conns.remove(entry)
                continue
            if entry[2] or state["mode"] == "drop":
                entry[2] = True  # bytes vanish; the connection stays open
                continue
            other = entry[1] if s is entry[0] else entry[0]
            try:
                other.sendall(data)
            except OSError:
                pass


class Relay:
    """Host side: the relay in sandbox sb, by default between the routers' broker port and
    a broker started with port=BROKER_PORT."""

    BROKER_PORT = 18883

    def __init__(self, sb, listen="127.0.0.1:8883", target="127.0.0.1:%d" % BROKER_PORT):
        self.sb, self.listen, self.target = sb, listen, target
        self.events = []
        self._lock = threading.Lock()
        self._modes = queue.Queue()
        self.proc = None

    def start(self, timeout=10.0):
        self.proc = self.sb.spawn(["/usr/bin/python3", os.path.abspath(__file__), self.listen,
                                   self.target], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, bufsize=1)
        ready = threading.Event()

        def read():
            for line in self.proc.stdout:
                e = json.loads(line)
                with self._lock:
                    self.events.append(e)
                if e["event"] == "ready":
                    ready.set()
                elif e["event"] == "mode":
                    self._modes.put(e["mode"])

        threading.Thread(target=read, daemon=True).start()
        if not ready.wait(timeout):
            raise TimeoutError("relay not ready")
        return self

    def set(self, mode, timeout=5.0):
        self.proc.stdin.write(mode + "\n")
        self.proc.stdin.flush()
        got = self._modes.get(timeout=timeout)
        assert got == mode, got
        return time.time()

    def accepts(self, since=0.0):
        """Times of the connections the relay accepted from `since` on."""
        with self._lock:
            return [e["t"] for e in self.events if e["event"] == "accept" and e["t"] >= since]


def main():
    listen, target = addr(sys.argv[1]), addr(sys.argv[2])
    threading.Thread(target=serve, args=(listen, target), daemon=True).start()
    for line in sys.stdin:
        mode = line.strip()
        if mode not in ("pass", "cut", "drop"):
            continue
        with lock:
            state["mode"] = mode
            if mode == "cut":
                close_all()
            elif mode == "drop":
                for c in conns:
                    c[2] = True
        emit(event="mode", mode=mode)


if __name__ == "__main__":
    main()
