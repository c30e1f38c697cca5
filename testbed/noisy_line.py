#!/usr/bin/python3
"""A noisy serial line: a proxy between the ends of two pty pairs that damages the bytes it
passes on, at set rates per byte and from a fixed seed, in both directions.

    noisy_line.py --a /tmp/gw232 --b /tmp/plc232-line --flip 0.01 --drop 0.005 --dup 0.005 \
        --seed 7 --log /tmp/noise.json

Put it between a pty pair on the gateway's side (/dev/rs232 <-> /tmp/gw232) and one on the
PLC's side (/tmp/plc232-line <-> /tmp/plc232): what one side writes reaches the other
through here. Each byte, independently, is dropped (rate --drop), sent twice (--dup) or sent
with one randomly chosen bit inverted (--flip); otherwise it passes unchanged. Each direction
draws from its own generator, seeded from --seed, so a run can be repeated.

The log file holds the counts per direction ("a_to_b", "b_to_a"): bytes seen, "flipped",
"dropped", "duplicated"; it is rewritten in one step every half second and when the proxy
ends (SIGTERM or SIGINT).
"""

import argparse
import json
import os
import random
import select
import signal
import sys
import termios
import time
import tty

LOG_PERIOD_S = 0.5
CHUNK = 4096


class Noise:
    """The damage done to one direction of the line."""

    def __init__(self, seed, flip=0.0, drop=0.0, dup=0.0):
        if min(flip, drop, dup) < 0 or flip + drop + dup > 1:
            raise ValueError("rates must be >= 0 and add up to at most 1")
        self.rng = random.Random(seed)
        self.flip, self.drop, self.dup = flip, drop, dup
        self.counts = {"bytes": 0, "flipped": 0, "dropped": 0, "duplicated": 0}

    def apply(self, data):
        """The bytes that come out of the line for `data` going in."""
        out = bytearray()
        c = self.counts
        for b in data:
            c["bytes"] += 1
            r = self.rng.random()
            if r < self.drop:
                c["dropped"] += 1
            elif r < self.drop + self.dup:
                c["duplicated"] += 1
                out += bytes((b, b))
            elif r < self.drop + self.dup + self.flip:
                c["flipped"] += 1
                out.append(b ^ (1 << self.rng.randrange(8)))
            else:
                out.append(b)
        return bytes(out)


def open_raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[2] = (attrs[2] & ~(termios.PARENB | termios.CSTOPB | termios.CSIZE)) | termios.CS8
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


def write_log(path, noises):
    if not path:
        return
    tmp = path + ".new"
    with open(tmp, "w") as f:
        json.dump({name: n.counts for name, n in noises.items()}, f)
    os.rename(tmp, path)


def write_all(fd, data):
    while data:
        n = os.write(fd, data)
        data = data[n:]


class Stop(Exception):
    pass


def run(args):
    rates = dict(flip=args.flip, drop=args.drop, dup=args.dup)
    noises = {"a_to_b": Noise(args.seed * 2, **rates), "b_to_a": Noise(args.seed * 2 + 1, **rates)}
    a, b = open_raw(args.a), open_raw(args.b)
    routes = {a: (b, noises["a_to_b"]), b: (a, noises["b_to_a"])}

    def stop(*_):
        raise Stop()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("noisy line %s <-> %s" % (args.a, args.b), flush=True)
    logged = 0.0
    try:
        while True:
            ready, _, _ = select.select(list(routes), [], [], LOG_PERIOD_S)
            for fd in ready:
                try:
                    data = os.read(fd, CHUNK)
                except OSError:
                    return 0  # one side of the line went away
                peer, noise = routes[fd]
                write_all(peer, noise.apply(data))
            if time.monotonic() - logged >= LOG_PERIOD_S:
                write_log(args.log, noises)
                logged = time.monotonic()
    except Stop:
        return 0
    finally:
        write_log(args.log, noises)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--a", required=True, help="pty end of the one side")
    ap.add_argument("--b", required=True, help="pty end of the other side")
    ap.add_argument("--flip", type=float, default=0.0, help="rate of bytes with a bit flipped")
    ap.add_argument("--drop", type=float, default=0.0, help="rate of bytes dropped")
    ap.add_argument("--dup", type=float, default=0.0, help="rate of bytes sent twice")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--log", help="JSON file with the counts per direction")
    return run(ap.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
