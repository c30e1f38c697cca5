"""A TCP relay between the routers and the broker that the test can cut. Runs in the
sandbox: `relay.py <listen host:port> <target host:port>`; commands on stdin, one a line:

  pass   forward new connections (existing ones keep their state)
  cut    close every connection; new ones are accepted and closed at once (a refused
         service the test can count)
  drop   half-open: every connection, old and new, stays open but its bytes are dropped
         silently in both directions; connections dropped once stay dead after "pass"
  count  the bytes forwarded so far, over all connections, closed ones included: "up"
         (router to broker) and "down" as relayed (TCP payload), and the TCP segments of
         the router-side sockets from their TCP_INFO ("segs_in" from the routers,
         "segs_out" to them: SYN, FIN, bare ACKs and retransmissions among them)

Events on stdout as JSON lines: {"event":"ready"}, {"event":"accept","t":..,"mode":..},
{"event":"mode","mode":..}, {"event":"count","up":..,"down":..,"segs_in":..,"segs_out":..,
"conns":..}."""

import json
import os
import queue
import select
import subprocess
import socket
import struct
import sys
import threading
import time

lock = threading.Lock()
state = {"mode": "pass"}
conns = []  # [client, upstream or None, dead, {"up": bytes, "down": bytes}]
closed = {"up": 0, "down": 0, "segs_in": 0, "segs_out": 0, "conns": 0}
# struct tcp_info (linux/tcp.h): tcpi_segs_out and tcpi_segs_in follow tcpi_bytes_received.
TCP_INFO_SEGS = 136


def segments(sock):
    """(segments in, segments out) of a socket, from TCP_INFO; (0, 0) once it is gone."""
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 232)
        segs_out, segs_in = struct.unpack_from("=II", info, TCP_INFO_SEGS)
        return segs_in, segs_out
    except (OSError, struct.error):
        return 0, 0


def retire(entry):
    """Adds a connection's counts to the closed ones (its sockets still open)."""
    segs_in, segs_out = segments(entry[0])
    closed["up"] += entry[3]["up"]
    closed["down"] += entry[3]["down"]
    closed["segs_in"] += segs_in
    closed["segs_out"] += segs_out
    closed["conns"] += 1


def counts():
    total = dict(closed)
    for c in conns:
        segs_in, segs_out = segments(c[0])
        total["up"] += c[3]["up"]
        total["down"] += c[3]["down"]
        total["segs_in"] += segs_in
        total["segs_out"] += segs_out
        total["conns"] += 1
    return total


def emit(**e):
    with lock:
        sys.stdout.write(json.dumps(e) + "\n")
        sys.stdout.flush()


def addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def close_all():
    for c in conns:
        retire(c)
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
                    conns.append([client, up, mode == "drop", {"up": 0, "down": 0}])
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
                    retire(entry)
                    for x in entry[:2]:
                        if x is not None:
                            x.close()
                    conns.remove(entry)
                continue
            if entry[2] or state["mode"] == "drop":
                entry[2] = True  # bytes vanish; the connection stays open
                continue
            other = entry[1] if s is entry[0] else entry[0]
            entry[3]["up" if s is entry[0] else "down"] += len(data)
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
        self._counts = queue.Queue()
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
                elif e["event"] == "count":
                    self._counts.put(e)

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

    def count(self, timeout=5.0):
        """The relay's counts so far (see the module's "count")."""
        self.proc.stdin.write("count\n")
        self.proc.stdin.flush()
        return self._counts.get(timeout=timeout)

    def accepts(self, since=0.0):
        """Times of the connections the relay accepted from `since` on."""
        with self._lock:
            return [e["t"] for e in self.events if e["event"] == "accept" and e["t"] >= since]


def main():
    listen, target = addr(sys.argv[1]), addr(sys.argv[2])
    threading.Thread(target=serve, args=(listen, target), daemon=True).start()
    for line in sys.stdin:
        mode = line.strip()
        if mode == "count":
            with lock:
                total = counts()
            emit(event="count", **total)
            continue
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
