#!/usr/bin/python3
"""Modbus servers (pymodbus) for the simulated plant: Modbus TCP, or RTU on a serial line.

    modbus_plc.py --tcp 127.0.0.1:1502 --state /tmp/mb.json --log /tmp/mb.log
    modbus_plc.py --rtu /tmp/plc485 --baud 9600 --state /tmp/mb.json --log /tmp/mb.log

    modbus_plc.py --rtu /tmp/plc485 --wire-delay 9600 --turnaround-ms 2 ...

With --wire-delay BAUD each read is answered only after the wire time of the 8-byte request
and of its reply at that speed (10 bits per byte) plus the turnaround: a pty line moves
bytes at once.

Serial lines run 8N1: the test lines are ptys, and a pty cannot carry parity.

The state file is JSON, re-read whenever it changes; one block per unit identifier,
addresses as on the wire (0-based), registers as 16-bit numbers, bits as 0/1:

    {"units": {"1": {"hr": {"0": 1000, "1": 16672}, "ir": {}, "co": {"0": 1}, "di": {}}},
     "delay_ms": {"1:hr:5": 1500}}   # "<unit>:<table>:<address>": reply this late

A unit's block may also hold typed values, laid out into registers here (struct.pack, the
byte orders named as the gateway's data types name them: wire byte i holds byte name[i] of
the value, 1 the most significant) and written over what "hr"/"ir" say:

    "typed": {"hr:20": {"type": "64bit_float12345678", "value": -2.5},
              "hr:30": {"type": "string_hi_first", "length": 4, "value": "pump 1"},
              "ir:5": {"type": "32bit_int3412", "value": -7}}

Types: 16bit_(u)int_hi_first/_low_first, 32bit_(u)int|float + 1234/4321/2143/3412,
64bit_(u)int|float + 12345678/87654321/21436587/78563412, string_hi_first/_low_first (the
text's UTF-8 bytes, or a list of byte values, padded with NULs to `length` registers).
Bit writes need nothing of their own: they are function-6 writes of the whole register.

Several units on one server make several PLCs on one RS485 line. Every table access is
appended to the log as one JSON line:
    {"t": <unix time>, "unit": 1, "table": "hr", "addr": 0, "count": 1, "op": "get"|"set",
     "values": [...], "tid": 7}
"tid" is the transaction identifier of the Modbus TCP request that made the access (absent
on an RTU line). A read refused by --max-registers is logged with "op": "refused"; each
accepted TCP connection with {"op": "connect", "peer": <port>}.

    modbus_plc.py ... --max-registers 16      # reads of more registers: exception 02
    modbus_plc.py --rtu ... --frame-log /tmp/f.log

    modbus_plc.py --tcp ... --changing 64 --change-fraction 0.1 --seed 7

With --changing N the holding registers 0..N-1 of every unit start at seeded values and,
at each read that starts at register 0 (the start of a cycle, in blocks or one register
per request), round(N x fraction) of them chosen at random get new values first: the same
sequence for the same seed and unit, whatever the timing. Values: any 16-bit number.

    modbus_plc.py --tcp ... --changing 64 --change-fraction 0.1 --seed 7 --walk 100

With --walk STEP a changed register moves from its value instead, by a seeded step of
1..STEP counts up or down, held within 0..65535 (a step past an end goes the other way):
values like an analog signal's, for what compression makes of them.

With --frame-log every chunk the RTU line brings in and every reply handed to it is appended
as {"t": <CLOCK_MONOTONIC s>, "dir": "rx"|"tx", "n": <bytes>}: the silence between a reply
and the next request is the time from a "tx" to the "rx" after it.
"""

import argparse
import asyncio
import json
import logging
import os
import random
import re
import struct
import sys
import threading
import time

from pymodbus.datastore import ModbusServerContext, ModbusSlaveContext, ModbusSparseDataBlock
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server.async_io import (ModbusConnectedRequestHandler,
                                     ModbusSingleRequestHandler, StartAsyncSerialServer,
                                     StartAsyncTcpServer)

TABLES = ("co", "di", "hr", "ir")
TABLE_OF_FC = {1: "co", 5: "co", 15: "co", 2: "di", 3: "hr", 6: "hr", 16: "hr", 4: "ir"}
RELOAD_PERIOD_S = 0.1
ADDRESS_SPACE = 1024  # every unit answers for addresses 0..1023 of each table


TYPED = re.compile(r"^(16|32|64)bit_(int|uint|float)(_hi_first|_low_first|\d+)$")
PACK = {("16", "int"): ">h", ("16", "uint"): ">H", ("32", "int"): ">i", ("32", "uint"): ">I",
        ("32", "float"): ">f", ("64", "int"): ">q", ("64", "uint"): ">Q", ("64", "float"): ">d"}


def typed_registers(entry):
    """The registers (16-bit numbers, in address order) that hold a typed value."""
    kind, value = entry["type"], entry["value"]
    if kind in ("string_hi_first", "string_low_first"):
        raw = bytes(value) if isinstance(value, list) else value.encode()
        raw = raw.ljust(2 * entry["length"], b"\0")[:2 * entry["length"]]
        if kind == "string_low_first":
            raw = b"".join(raw[i + 1:i + 2] + raw[i:i + 1] for i in range(0, len(raw), 2))
        return list(struct.unpack(">%dH" % entry["length"], raw))
    m = TYPED.match(kind)
    if not m:
        raise ValueError("unknown type %r" % kind)
    width, num, order = m.groups()
    be = struct.pack(PACK[(width, num)], value)  # most significant byte first
    if order == "_low_first":
        wire = be[::-1]
    elif order == "_hi_first":
        wire = be
    else:
        wire = bytes(be[int(c) - 1] for c in order)
    return list(struct.unpack(">%dH" % (len(wire) // 2), wire))


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.transaction_id = None  # of the TCP request being executed

    def __call__(self, **rec):
        if not self.path:
            return
        rec["t"] = time.time()
        if self.transaction_id is not None:
            rec["tid"] = self.transaction_id
        with self.lock, open(self.path, "a") as f:
            f.write(json.dumps(rec) + "\n")


class UnitContext(ModbusSlaveContext):
    """One unit's tables, logging every access and honouring per-address delays."""

    def __init__(self, unit, plant):
        blocks = {t: ModbusSparseDataBlock({a: 0 for a in range(ADDRESS_SPACE)}) for t in TABLES}
        super().__init__(zero_mode=True, **blocks)
        self.unit = unit
        self.plant = plant

    def table(self, fc):
        return TABLE_OF_FC.get(fc, "hr")

    def validate(self, fc_as_hex, address, count=1):
        limit = self.plant.max_registers
        if limit and fc_as_hex in (3, 4) and count > limit:
            self.plant.record(unit=self.unit, table=self.table(fc_as_hex), addr=address,
                              count=count, op="refused")
            return False  # the request is answered with exception 02, illegal data address
        return super().validate(fc_as_hex, address, count)

    def getValues(self, fc_as_hex, address, count=1):
        asked = time.monotonic()
        table = self.table(fc_as_hex)
        if table == "hr" and address == 0:
            self.plant.next_cycle(self)
        values = super().getValues(fc_as_hex, address, count)
        self.plant.record(unit=self.unit, table=table, addr=address, count=count, op="get",
                          values=[int(v) for v in values])
        delay = self.plant.delay_ms.get("%d:%s:%d" % (self.unit, table, address), 0)
        if delay:
            time.sleep(delay / 1000.0)  # the whole server stalls, as a slow PLC would
        if self.plant.wire_baud:
            # Counted from the request, so the log write above is not added on top.
            time.sleep(max(0.0, asked + self.plant.wire_delay_s(table, count) - time.monotonic()))
        return values

    def setValues(self, fc_as_hex, address, values):
        table = self.table(fc_as_hex)
        self.plant.record(unit=self.unit, table=table, addr=address, count=len(values),
                          op="set", values=[int(v) for v in values])
        super().setValues(fc_as_hex, address, values)


def tcp_handler(plant):
    """The TCP request handler, telling the recorder which transaction each access serves.
    Requests run one at a time on the server's event loop, so one slot is enough."""

    class Handler(ModbusConnectedRequestHandler):
        def connection_made(self, transport):
            super().connection_made(transport)
            peer = transport.get_extra_info("peername")
            plant.record(op="connect", peer=peer[1] if peer else None)

        def execute(self, request, *addr):
            plant.record.transaction_id = request.transaction_id
            try:
                super().execute(request, *addr)
            finally:
                plant.record.transaction_id = None

    return Handler


RTU_READ_REQUEST = 8  # bytes of a read request
RTU_REPLY_OVERHEAD = 5  # unit, function, byte count and CRC around the data


class Plant:
    def __init__(self, state_path, log_path, units, wire_baud=None, turnaround_s=0.0,
                 max_registers=0, changing=0, change_fraction=0.0, seed=0, walk=0):
        self.changing, self.change_fraction, self.walk = changing, change_fraction, walk
        self.rngs = {u: random.Random("%d:%d" % (seed, u)) for u in units}
        self.wire_baud, self.turnaround_s = wire_baud, turnaround_s
        self.max_registers = max_registers
        self.state_path = state_path
        self.record = Recorder(log_path)
        self.delay_ms = {}
        self.mtime = None
        self.units = {u: UnitContext(u, self) for u in units}
        self.context = ModbusServerContext(slaves=self.units, single=False)
        self.reload()
        for u, ctx in self.units.items():
            if changing:
                rng = self.rngs[u]
                ModbusSlaveContext.setValues(ctx, 3, 0, [rng.randrange(65536)
                                                         for _ in range(changing)])

    def next_cycle(self, ctx):
        """--changing: a new cycle's changes, before the read that starts it is answered."""
        if not self.changing:
            return
        rng = self.rngs[ctx.unit]
        for addr in rng.sample(range(self.changing),
                               round(self.changing * self.change_fraction)):
            if self.walk:
                step = rng.randint(1, self.walk) * rng.choice((-1, 1))
                now = ModbusSlaveContext.getValues(ctx, 3, addr, 1)[0]
                value = now + step if 0 <= now + step <= 65535 else now - step
            else:
                value = rng.randrange(65536)
            ModbusSlaveContext.setValues(ctx, 3, addr, [value])

    def wire_delay_s(self, table, count):
        """Wire time of a read request and its reply, plus the turnaround."""
        data = 2 * count if table in ("hr", "ir") else (count + 7) // 8
        return (RTU_READ_REQUEST + RTU_REPLY_OVERHEAD + data) * 10.0 / self.wire_baud \
            + self.turnaround_s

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
        self.delay_ms = dict(state.get("delay_ms", {}))
        for unit, tables in state.get("units", {}).items():
            ctx = self.units.get(int(unit))
            if ctx is None:
                continue
            for table, values in tables.items():
                if table == "typed":
                    continue
                fc = {"co": 1, "di": 2, "hr": 3, "ir": 4}[table]
                for addr, value in values.items():
                    # the base class: loading the state is not a network access
                    ModbusSlaveContext.setValues(ctx, fc, int(addr), [int(value)])
            for where, entry in tables.get("typed", {}).items():
                table, addr = where.split(":")
                ModbusSlaveContext.setValues(ctx, {"hr": 3, "ir": 4}[table], int(addr),
                                             typed_registers(entry))

    def watch(self):
        while True:
            time.sleep(RELOAD_PERIOD_S)
            self.reload()


def unit_ids(state_path, extra):
    ids = set(extra)
    if state_path and os.path.exists(state_path):
        with open(state_path) as f:
            ids |= {int(u) for u in json.load(f).get("units", {})}
    return sorted(ids or {1})


def log_frames(path):
    """Timestamps what the RTU line brings in and every reply handed to it."""
    lock = threading.Lock()

    def note(direction, n):
        with lock, open(path, "a") as f:
            f.write(json.dumps({"t": time.monotonic(), "dir": direction, "n": n}) + "\n")

    received = ModbusSingleRequestHandler.data_received
    sent = ModbusSingleRequestHandler._send_  # pylint: disable=protected-access

    def data_received(self, data):
        note("rx", len(data))
        received(self, data)

    def send(self, data):
        sent(self, data)
        note("tx", len(data))

    ModbusSingleRequestHandler.data_received = data_received
    ModbusSingleRequestHandler._send_ = send  # pylint: disable=protected-access


async def serve(args, plant):
    if args.tcp:
        host, port = args.tcp.rsplit(":", 1)
        print("listening on %s" % args.tcp, flush=True)
        await StartAsyncTcpServer(context=plant.context, address=(host, int(port)),
                                  allow_reuse_address=True, handler=tcp_handler(plant))
    else:
        print("serving %s" % args.rtu, flush=True)
        await StartAsyncSerialServer(context=plant.context, framer=ModbusRtuFramer,
                                     port=args.rtu, baudrate=args.baud, bytesize=8,
                                     parity="N", stopbits=1, timeout=0.05)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = ap.add_mutually_exclusive_group(required=True)
    where.add_argument("--tcp", metavar="HOST:PORT")
    where.add_argument("--rtu", metavar="PATH")
    ap.add_argument("--baud", type=int, default=9600)
    ap.add_argument("--state", help="JSON state file, re-read when it changes")
    ap.add_argument("--log", help="access log, one JSON line per table access")
    ap.add_argument("--unit", type=int, action="append", default=[],
                    help="unit identifier to serve (besides those in the state file)")
    ap.add_argument("--wire-delay", type=int, metavar="BAUD",
                    help="answer each read after the wire time of request and reply at this "
                         "baud rate plus the turnaround")
    ap.add_argument("--turnaround-ms", type=float, default=0.0,
                    help="with --wire-delay: the PLC's own time to answer")
    ap.add_argument("--max-registers", type=int, default=0, metavar="N",
                    help="refuse register reads (functions 3, 4) of more than N registers "
                         "with exception 02")
    ap.add_argument("--frame-log", metavar="PATH",
                    help="RTU: log the time of every chunk in and every reply out")
    ap.add_argument("--changing", type=int, default=0, metavar="N",
                    help="holding registers 0..N-1 start at seeded values and some change at "
                         "each read starting at register 0")
    ap.add_argument("--change-fraction", type=float, default=0.1,
                    help="with --changing: the share of the N registers changed per cycle")
    ap.add_argument("--seed", type=int, default=0, help="with --changing: the seed")
    ap.add_argument("--walk", type=int, default=0, metavar="STEP",
                    help="with --changing: a change moves the value by 1..STEP counts up or "
                         "down (a random walk) instead of setting any 16-bit number")
    args = ap.parse_args(argv)
    logging.basicConfig(level=logging.WARNING)
    if args.frame_log:
        log_frames(args.frame_log)
    plant = Plant(args.state, args.log, unit_ids(args.state, args.unit), args.wire_delay,
                  args.turnaround_ms / 1000.0, args.max_registers, args.changing,
                  args.change_fraction, args.seed, args.walk)
    threading.Thread(target=plant.watch, daemon=True).start()
    asyncio.run(serve(args, plant))


if __name__ == "__main__":
    sys.exit(main())
