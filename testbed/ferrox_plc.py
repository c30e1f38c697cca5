#!/usr/bin/python3
"""A PLC that speaks the ferrox protocol, over TCP or on a serial line (a pty end).

    ferrox_plc.py --tcp 127.0.0.1:20256 --state /tmp/plc.json --log /tmp/plc.log
    ferrox_plc.py --serial /tmp/plc485 --state /tmp/plc.json --log /tmp/plc.log
    ferrox_plc.py --serial /tmp/plc485 --wire-delay 9600 --turnaround-ms 2 ...

With --wire-delay BAUD every serial reply leaves only once the request and the reply would
have crossed a real line at that speed (10 bits per byte) and the turnaround has passed,
counted from the moment the request was complete: a pty line moves bytes at once.

The state file is JSON and is read again whenever it changes, so a test can flip an
alarm bit or make the PLC slow while the gateway runs:

    {"values": {"MI:100": -1000, "MB:5": 1, "MF:7": 12.5, "ML:8": -1, "DW:9": 7},
     "mute": ["MI:200"],            # operands that get no reply at all
     "delay_ms": {"MI:300": 1500},  # reply sent this late
     "silent": false}               # no reply to anything

Every request is appended to the log as one JSON line:
    {"t": <unix time>, "kind": "read"|"write"|"garbage", "op": "MI", "type": 3,
     "addr": 100, "value": ..., "raw": "<hex>", "answered": true}
("answered" is false for a read or write that "silent" or "mute" left without a reply.)
"garbage" records bytes that did not form a whole, well-checksummed request with every
fixed byte in place (its "why" says what was wrong, when the frame was whole): two masters
talking over each other on one line, or a gateway that sends a wrong byte, show up there
and get no reply.
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import termios
import threading
import time
import tty

START = b"/_OPLC"
HEADER_SIZE = 24
CMD_READ = 0x4D
CMD_WRITE = 0x50
TCP_PREFIX_SIZE = 6
PARTIAL_FRAME_S = 0.5  # a frame still incomplete after this is line noise
# Pending connections the TCP server holds: a fleet of 100 routers (bench/fleet) may all
# connect within one accept round, each needing a slot until it is accepted.
LISTEN_BACKLOG = 256

OPERANDS = {1: "MB", 3: "MI", 5: "ML", 7: "MF", 16: "DW"}
DATA_BYTES = {"MB": 1, "MI": 2, "ML": 4, "MF": 4, "DW": 4}


def checksum(data):
    """16-bit two's complement of the byte sum, low byte first."""
    c = (65536 - (sum(data) % 65536)) % 65536
    return bytes((c & 0xFF, c >> 8))


def make_frame(cmd, block):
    head = bytearray(START + b"\x00\xfe\x01\x00\x00\x00")
    head += bytes((cmd, 0, 0, 0, 0, 0, 1, 0)) + struct.pack("<H", len(block))
    head += checksum(head)
    return bytes(head) + bytes(block) + checksum(block) + b"\\"


def tcp_wrap(frame):
    return b"\x01\x00\x66\x00" + struct.pack("<H", len(frame)) + frame


def encode_value(op, value):
    """Value bytes d0.. as the gateway decodes them."""
    if op == "MB":
        return bytes((0x03 if value else 0x02,))
    if op == "MI":
        return struct.pack("<h", int(value))
    if op == "ML":
        return struct.pack("<i", int(value))
    if op == "DW":
        return struct.pack("<I", int(value) & 0xFFFFFFFF)
    if op == "MF":
        hi, lo = struct.unpack(">HH", struct.pack(">f", float(value)))
        return struct.pack("<HH", hi, lo)  # word with sign and exponent first
    return b"\x00"


def decode_write(type_code, value_bytes):
    op = OPERANDS.get(type_code)
    if op == "MB":
        return value_bytes[0] & 1
    if op == "MI":
        return struct.unpack("<h", value_bytes[:2])[0]
    if op == "ML":
        return struct.unpack("<i", value_bytes[:4])[0]
    if op == "DW":
        return struct.unpack("<I", value_bytes[:4])[0]
    if op == "MF":
        hi, lo = struct.unpack("<HH", value_bytes[:4])
        return struct.unpack(">f", struct.pack(">HH", hi, lo))[0]
    return None


def frame_is_sound(frame):
    n = frame[20] | frame[21] << 8
    return (len(frame) == HEADER_SIZE + n + 3
            and frame[22:24] == checksum(frame[:22])
            and frame[24 + n:26 + n] == checksum(frame[24:24 + n]))


FIXED_HEADER = ((0, START + b"\x00\xfe\x01\x00\x00\x00"), (13, b"\x00" * 5), (18, b"\x01\x00"))
BLOCK_SIZES = {CMD_READ: (6,), CMD_WRITE: (10, 12)}
WRITE_BLOCK_OF_TYPE = {1: 10, 3: 10, 5: 12, 7: 12, 16: 12}  # short block: bit and 16-bit


def request_problem(frame):
    """What makes a sound frame a request this PLC would not take, or None. Every fixed
    byte is checked, so a gateway that sends anything but the exact frame is caught."""
    for at, want in FIXED_HEADER:
        if frame[at:at + len(want)] != want:
            return "header bytes %d-%d are %s" % (at, at + len(want) - 1,
                                                  frame[at:at + len(want)].hex())
    cmd, n = frame[12], frame[20] | frame[21] << 8
    if n not in BLOCK_SIZES.get(cmd, ()):
        return "command 0x%02x with a %d-byte data block" % (cmd, n)
    if frame[-1] != 0x5C:
        return "footer 0x%02x" % frame[-1]
    block = frame[24:24 + n]
    if cmd == CMD_READ and (block[0:2] != b"\x01\x00" or block[3] != 0xFF):
        return "read block %s" % block.hex()
    if cmd == CMD_WRITE:
        if block[0:4] != b"\x00\x00\x01\x00" or block[5] != 0x01:
            return "write block %s" % block.hex()
        if WRITE_BLOCK_OF_TYPE.get(block[4], n) != n:
            return "type %d in a %d-byte write block" % (block[4], n)
    return None


def tcp_prefix_problem(prefix):
    if prefix[:4] != b"\x01\x00\x66\x00":
        return "TCP prefix %s" % prefix.hex()
    return None


class Plc:
    def __init__(self, state_path, log_path):
        self.state_path = state_path
        self.log_path = log_path
        self.lock = threading.Lock()
        self.mtime = None
        self.state = {"values": {}, "mute": [], "delay_ms": {}, "silent": False}
        self.written = {}
        self.reload()

    def reload(self):
        if not self.state_path:
            return
        try:
            mtime = os.stat(self.state_path).st_mtime_ns
            if mtime == self.mtime:
                return
            with open(self.state_path) as f:
                state = json.load(f)
        except (OSError, ValueError):
            return  # keep the last good state while the file is being rewritten
        self.mtime = mtime
        self.state = {"values": {}, "mute": [], "delay_ms": {}, "silent": False, **state}
        self.written = {}

    def log(self, **rec):
        if not self.log_path:
            return
        rec["t"] = time.time()
        with self.lock, open(self.log_path, "a") as f:
            f.write(json.dumps(rec) + "\n")

    def garbage(self, raw):
        if raw:
            self.log(kind="garbage", raw=bytes(raw).hex())

    def answer(self, frame):
        """The reply frame to one sound request frame, or None for no reply."""
        with self.lock:
            self.reload()
        problem = request_problem(frame)
        if problem:
            self.log(kind="garbage", why=problem, raw=frame.hex())
            return None, 0
        cmd = frame[12]
        block = frame[24:24 + (frame[20] | frame[21] << 8)]

        def quiet(key):
            return bool(self.state.get("silent") or key in self.state.get("mute", []))

        if cmd == CMD_READ and len(block) == 6:
            type_code, addr = block[2], block[4] | block[5] << 8
            op = OPERANDS.get(type_code, "T%d" % type_code)
            key = "%s:%d" % (op, addr)
            value = self.written.get(key, self.state["values"].get(key, 0))
            self.log(kind="read", op=op, type=type_code, addr=addr, raw=frame.hex(),
                     answered=not quiet(key))
            reply = make_frame(CMD_READ, encode_value(op, value))
        elif cmd == CMD_WRITE and len(block) in (10, 12):
            type_code, addr = block[4], block[6] | block[7] << 8
            op = OPERANDS.get(type_code, "T%d" % type_code)
            key = "%s:%d" % (op, addr)
            value = decode_write(type_code, block[8:])
            self.written[key] = value
            self.log(kind="write", op=op, type=type_code, addr=addr, value=value,
                     raw=frame.hex(), answered=not quiet(key))
            reply = make_frame(CMD_WRITE, bytes(block[8:12]).ljust(4, b"\x00"))
        else:
            self.log(kind="garbage", raw=frame.hex())
            return None, 0
        if quiet(key):
            return None, 0
        return reply, self.state.get("delay_ms", {}).get(key, 0) / 1000.0


class FrameSplitter:
    """Cuts a serial byte stream into request frames; anything else is garbage."""

    def __init__(self, plc):
        self.plc = plc
        self.buf = bytearray()
        self.since = None

    def feed(self, data):
        if data:
            self.buf += data
            self.since = self.since or time.monotonic()
        frames = []
        while True:
            at = self.buf.find(START)
            if at < 0:
                keep = max(0, len(self.buf) - len(START) + 1)
                if keep:  # a partial start text may still complete
                    self.plc.garbage(self.buf[:keep])
                    del self.buf[:keep]
                break
            if at > 0:
                self.plc.garbage(self.buf[:at])
                del self.buf[:at]
            if len(self.buf) < HEADER_SIZE:
                break
            total = HEADER_SIZE + (self.buf[20] | self.buf[21] << 8) + 3
            if len(self.buf) < total:
                break
            frame = bytes(self.buf[:total])
            if frame_is_sound(frame):
                frames.append(frame)
                del self.buf[:total]
            else:
                self.plc.garbage(self.buf[:1])  # resynchronise on the next start text
                del self.buf[:1]
        if not self.buf:
            self.since = None
        elif self.since and time.monotonic() - self.since > PARTIAL_FRAME_S and not data:
            self.plc.garbage(self.buf)
            self.buf.clear()
            self.since = None
        return frames


def wire_time_s(baud, byte_count):
    """Time `byte_count` bytes take on a line of `baud` (start, 8 data and stop bits)."""
    return byte_count * 10.0 / baud


# With --wire-delay the line's timing is the point, and a process woken from a sleep is
# 0.1-0.3 ms late: the reply's deadline is met by sleeping to just before it and spinning the
# rest, and for a while after each reply the line is watched without sleeping, as a PLC's
# UART sees the next request's last byte the moment it arrives.
DEADLINE_SPIN_S = 0.001
WATCH_AFTER_REPLY_S = 0.05
PTY_HOP_LIMIT_S = 0.0002


def wait_until(deadline):
    """Returns at `deadline` (time.monotonic()), not a scheduler wake-up after it."""
    left = deadline - time.monotonic()
    if left > DEADLINE_SPIN_S:
        time.sleep(left - DEADLINE_SPIN_S)
    while time.monotonic() < deadline:
        pass


def pty_hop_s(near, far, samples=50):
    """Median time from a write on the pty's far side by another process until this side,
    watching without sleeping, can read it: the kernel's hand-over (a worker thread moves
    the bytes), which a PLC's UART does not have. Each write carries its own send time."""
    child = os.fork()
    if child == 0:
        try:
            for _ in range(samples):
                time.sleep(0.002)
                os.write(far, struct.pack("<d", time.monotonic()))
        finally:
            os._exit(0)
    hops, data = [], b""
    deadline = time.monotonic() + 5.0
    while len(hops) < samples and time.monotonic() < deadline:
        if select.select([near], [], [], 0)[0]:
            now = time.monotonic()
            data += os.read(near, 64)
            while len(data) >= 8:
                hops.append(now - struct.unpack("<d", data[:8])[0])
                data = data[8:]
    os.waitpid(child, 0)
    hops.sort()
    # A longer hand-over is a busy machine, not the line: taking it off would answer early.
    return min(hops[len(hops) // 2], PTY_HOP_LIMIT_S) if hops else 0.0


def open_own_pty(link):
    """A new pty whose far side is `link`: the line without a relay in the middle (a socat
    pair moves each byte through a third process, 0.3-0.5 ms per exchange that no cable
    has). Returns this side and the pty's own hop (pty_hop_s); the far side stays open here
    too, so the line lives on while the gateway closes and re-opens it."""
    near, far = os.openpty()
    tty.setraw(far)
    tty.setraw(near)
    hop = pty_hop_s(near, far)
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(os.ttyname(far), link)
    return near, hop


def serve_serial(plc, path, wire_baud=None, turnaround_s=0.0, own_pty=False):
    hop = 0.0  # a socat pair's relay is not timed: its delay stays in the figures
    if own_pty:
        fd, hop = open_own_pty(path)
        print("pty hop %.0f us" % (hop * 1e6), flush=True)
    else:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[2] = (attrs[2] & ~(termios.PARENB | termios.CSTOPB | termios.CSIZE)) | termios.CS8
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    splitter = FrameSplitter(plc)
    watch_until = 0.0
    while True:
        watching = wire_baud and time.monotonic() < watch_until
        ready, _, _ = select.select([fd], [], [], 0 if watching else 0.1)
        if not ready and watching:
            continue
        try:
            data = os.read(fd, 512) if ready else b""
        except OSError:
            return  # the other end of the line went away
        received = time.monotonic() - hop  # when the last byte entered the line
        for frame in splitter.feed(data):
            reply, delay = plc.answer(frame)
            if reply is not None:
                if delay:
                    time.sleep(delay)
                if wire_baud:
                    # From the request's arrival: the answering above is not added on top.
                    wait_until(received + wire_time_s(wire_baud, len(frame) + len(reply)) +
                               turnaround_s)
                os.write(fd, reply)
                watch_until = time.monotonic() + WATCH_AFTER_REPLY_S


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve_tcp_client(plc, conn):
    with conn:
        while True:
            prefix = read_exact(conn, TCP_PREFIX_SIZE)
            if prefix is None:
                return
            body = read_exact(conn, prefix[4] | prefix[5] << 8)
            if body is None:
                return
            whole = len(body) >= HEADER_SIZE + 3 and body.startswith(START)
            if not whole or not frame_is_sound(body):
                plc.garbage(prefix + body)
                continue
            problem = tcp_prefix_problem(prefix)
            if problem:
                plc.log(kind="garbage", why=problem, raw=(prefix + body).hex())
                continue
            reply, delay = plc.answer(body)
            if reply is not None:
                if delay:
                    time.sleep(delay)
                try:
                    conn.sendall(tcp_wrap(reply))
                except OSError:
                    return


def serve_tcp(plc, address):
    host, port = address.rsplit(":", 1)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((host, int(port)))
    srv.listen(LISTEN_BACKLOG)
    print("listening on %s" % address, flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve_tcp_client, args=(plc, conn), daemon=True).start()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = ap.add_mutually_exclusive_group(required=True)
    where.add_argument("--tcp", metavar="HOST:PORT")
    where.add_argument("--serial", metavar="PATH")
    ap.add_argument("--state", help="JSON state file, re-read when it changes")
    ap.add_argument("--log", help="request log, one JSON line per request")
    ap.add_argument("--wire-delay", type=int, metavar="BAUD",
                    help="serial: send each reply after the wire time of request and reply at "
                         "this baud rate plus the turnaround")
    ap.add_argument("--turnaround-ms", type=float, default=0.0,
                    help="serial, with --wire-delay: the PLC's own time to answer")
    ap.add_argument("--own-pty", action="store_true",
                    help="serial: make PATH a link to a new pty this simulator holds the other "
                         "side of, instead of opening PATH (one end of a socat pair)")
    args = ap.parse_args(argv)
    plc = Plc(args.state, args.log)
    if args.tcp:
        serve_tcp(plc, args.tcp)
    else:
        print("serving %s" % args.serial, flush=True)
        serve_serial(plc, args.serial, args.wire_delay, args.turnaround_ms / 1000.0,
                     args.own_pty)


if __name__ == "__main__":
    sys.exit(main())
