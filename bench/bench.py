#!/usr/bin/python3
"""The performance figures of ferrox_master, measured side by side in one run in the router
sandbox and printed with their bounds. Run through bench/run.sh (as root, after the build).

    bench/run.sh [--quick] [--only tcp,serial,footprint]

Figures (how each is measured is written next to it in bench/README.md):
  tcp        Modbus TCP cycle of 64 holding-register tags, gateway vs a plain libmodbus client
  cpu        CPU time per tag read, gateway vs the same client (measured with tcp)
  syscalls   system calls per tag read over 640 reads, gateway vs the same client (with tcp)
  serial     time per tag on a serial line at 9600 and 115200 baud: Modbus RTU vs a libmodbus
             RTU client on the same kind of line, ferrox vs the wire time
  footprint  resident memory after 1,000 cycles of 6 PLCs vs mosquitto_sub; heap growth
  command    cloud write to the PLC: median of 20 on loopback; a burst of 50 to one PLC
  blocks     block reads of 64 registers, one request per cycle, vs a libmodbus client reading
             the same block (TCP, with and without the kept connection: cycle, CPU per tag
             value, also vs the per-tag client; RTU at 9600 and 115200 baud), the RTU cycles
             vs their wire time (one block; four blocks apart), and vs one request per tag
  link       bytes on the cellular link per tag value, messages and bytes a month, for the
             telemetry modes (batches, compression, report by exception, keep-alive), through
             a counting relay (not in the default run: --only link)
  linkidle   keepalive_s 600 on an idle link over a 1,300 s window: two pings seen (not in
             the default run: --only linkidle, about 25 minutes)
The fleet run (many routers through one relay to one broker) is bench/fleet/fleet.py.
"""

import argparse
import collections
import json
import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, REPO)

from testbed import broker  # noqa: E402
from testbed.plant import (DEVICE_ID, PY, Cloud, Plc, plc_log, shadow_desired,  # noqa: E402
                                start_daemons, start_gateway, wait_for, wait_port,
                                write_configuration)
from testbed.sandbox import Sandbox  # noqa: E402

FERROX_PLC = os.path.join(REPO, "testbed", "ferrox_plc.py")
TAGS = 64                    # tags (and alarm tags) per PLC
TCP_BOUND = 1.10             # gateway cycle / client cycle
CPU_BOUND = 0.8              # gateway CPU per read / client CPU per read
SYSCALL_BOUND = 1.0          # gateway system calls per read / client system calls per read
SYSCALL_CYCLES = 10          # cycles counted under strace: 640 reads
SERIAL_BOUND = 1.05          # ferrox: time per tag / (wire time + turnaround)
RTU_CLIENT_BOUND = 1.05      # Modbus RTU: gateway time per tag / libmodbus RTU client's
RSS_BOUND = 1.2              # gateway VmRSS / mosquitto_sub VmRSS
TURNAROUND_MS = 2.0          # the simulated PLC's own answer time
SERIAL_TAGS = 16             # tags of each serial PLC
FOOTPRINT_PLCS = 6
COMMAND_BOUND_MS = 20.0      # median time from a write request to the PLC's write
BURST = 50                   # write requests in one burst to one PLC
BURST_BOUND_S = 1.0          # all of the burst on the PLC, in order, within this
COMMAND_PORT = 20256
SERVER_PORT = 1502           # the gateway's libmodbus server
CLIENT_PORT = 1503           # the reference client's libmodbus server
BARE_PORT = 1504             # the bare client's libmodbus server


def log(msg):
    print("bench: " + msg, file=sys.stderr, flush=True)


# ---- measuring processes from the host ------------------------------------------------------

def cpu_ns(pid):
    """CPU time of all threads of a process (scheduler statistics, nanoseconds)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that just ended
    return total


def cpu_ns_by_thread(pid):
    """{thread name: CPU time in nanoseconds} of a process (threads of one name summed)."""
    times = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().rstrip("\n")
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                times[name] = times.get(name, 0) + int(f.read().split()[0])
        except OSError:
            pass  # a thread that just ended
    return times


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def anonymous_mappings(pid):
    """{start address: [label, resident kB]} of the heap and every anonymous mapping (malloc
    arenas, thread stacks); a thread's stack is named after the thread whose stack pointer lies
    in it (threads in a system call)."""
    maps = {}
    with open("/proc/%d/smaps" % pid) as f:
        start = None
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5:
                anonymous = len(head) == 5 or head[5] == "[heap]"
                start = head[0].split("-") if anonymous else None
                if start:
                    maps[int(start[0], 16)] = [head[5] if len(head) > 5 else "anonymous",
                                               0, int(start[1], 16)]
            elif head[0] == "Rss:" and start:
                maps[int(start[0], 16)][1] = int(head[1])
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                comm = f.read().strip()
            with open("/proc/%d/task/%s/syscall" % (pid, task)) as f:
                fields = f.read().split()
            sp = int(fields[-2], 16) if len(fields) >= 3 else None
        except (OSError, ValueError):
            continue
        for lo, m in maps.items():
            if sp is not None and lo <= sp < m[2]:
                m[0] = "stack of %s" % comm
    return {lo: m[:2] for lo, m in maps.items()}


def rss_by_mapping(pid, top=12):
    """The largest resident parts of a process: (kB, mapping name), anonymous ones together."""
    parts, name = {}, None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5:
                name = os.path.basename(head[5]) if len(head) > 5 else "[anonymous]"
            elif head[0] == "Rss:":
                parts[name] = parts.get(name, 0) + int(head[1])
    return sorted(((kb, n) for n, kb in parts.items()), reverse=True)[:top]


def strace_summary(text):
    """(total calls, [(calls, name)] largest first) from the table of strace -c."""
    total, calls = 0, []
    for line in text.splitlines():
        parts = line.split()
        if len(parts) < 5 or not parts[0].replace(".", "").isdigit():
            continue
        if parts[-1] == "total":
            total = int(parts[3])
        else:
            calls.append((int(parts[3]), parts[-1]))
    return total, sorted(calls, reverse=True)


def top_calls(calls, reads, top=6):
    return ", ".join("%s %.2f" % (name, n / reads) for n, name in calls[:top])


# ---- shared set-up ----------------------------------------------------------------------------

def modbus_tags(count):
    return [dict(data_type="16bit_int_hi_first", tag_id=str(i), name="t%d" % i, address=i,
                 read_function=3, write_function=6) for i in range(count)]


def modbus_alerts(count):
    return [dict(data_type=1, index=str(i), name="a%d" % i, severity="MAJOR", address=i)
            for i in range(count)]


def modbus_tcp_plc(i, tags, alerts=(), port=SERVER_PORT, modbus_device_id=1, **options):
    return Plc("plc%d" % i, "SN-%d" % i, tags, alerts, communication_method="tcp_ip",
               plc_model="modbus_slave", ip_address="127.0.0.1", port=port,
               modbus_device_id=modbus_device_id, **options)


def start_server(sb, tools, port, timing):
    p = sb.spawn([os.path.join(tools, "modbus_server"), "127.0.0.1", str(port), timing])
    wait_port(sb, port, timeout=10)
    return p


def cycles(sb, timing):
    """(accepted ns, last reply ns, requests, segments in, segments out) of every closed
    connection, in order."""
    try:
        text = sb.read(timing)
    except OSError:
        return []
    return [tuple(int(x) for x in line.split()) for line in text.splitlines() if line.strip()]


def median_segments(conns):
    """'in/out': the median TCP segments of the connections (cycles) at their server."""
    return "%g/%g" % tuple(statistics.median(c[k] for c in conns) for k in (3, 4))


def verdict(value, bound):
    if bound == float("inf"):
        return "-"
    return "PASS" if value <= bound else "FAIL"


# ---- figures 1 and 4: Modbus TCP cycle and CPU per read --------------------------------------

def bench_tcp(tools, n):
    with Sandbox() as sb:
        # One request per tag, as the clients beside it do (the block figures are "blocks").
        plc = modbus_tcp_plc(0, modbus_tags(TAGS), read_blocks=0)
        write_configuration(sb, [plc])
        start_daemons(sb)
        start_server(sb, tools, SERVER_PORT, "/tmp/gw_cycles.txt")
        start_server(sb, tools, CLIENT_PORT, "/tmp/client_cycles.txt")
        start_server(sb, tools, BARE_PORT, "/tmp/bare_cycles.txt")
        cloud = Cloud(sb, shadow_desired((plc, 1, 0)))
        gw = start_gateway(sb)
        cloud.wait_telemetry(plc, 2, 30)
        pid = wait_for(gw.command_pid, 10, "the gateway's PID")
        # Start at the end of a cycle: the CPU window then holds whole cycles.
        seen = len(cycles(sb, "/tmp/gw_cycles.txt"))
        wait_for(lambda: len(cycles(sb, "/tmp/gw_cycles.txt")) > seen, 10, "a gateway cycle")
        start = len(cycles(sb, "/tmp/gw_cycles.txt"))
        cpu0 = cpu_ns(pid)
        threads0 = cpu_ns_by_thread(pid)
        # The client runs its cycles meanwhile, 1 s apart like the gateway's.
        client = sb.popen([os.path.join(tools, "modbus_client"), "127.0.0.1", str(CLIENT_PORT),
                           str(TAGS), str(n), "1000"])
        # Beside them, what the exchange costs with nothing around it (not judged).
        bare = sb.popen([os.path.join(tools, "bare_client"), "127.0.0.1", str(BARE_PORT),
                         str(TAGS), str(n), "1000"])
        wait_for(lambda: len(cycles(sb, "/tmp/gw_cycles.txt")) >= start + n, 3 * n + 30,
                 "%d gateway cycles" % n)
        cpu1 = cpu_ns(pid)
        threads1 = cpu_ns_by_thread(pid)
        out, err = client.communicate(timeout=3 * n + 30)
        assert client.returncode == 0, "client failed: %s %s" % (out, err)
        gw_cycles = cycles(sb, "/tmp/gw_cycles.txt")[start:start + n]
        cl_cycles = cycles(sb, "/tmp/client_cycles.txt")
        words = out.split()
        client_cpu, client_reads = int(words[1]), int(words[3])
        bare_out, bare_err = bare.communicate(timeout=3 * n + 30)
        assert bare.returncode == 0, "bare client failed: %s %s" % (bare_out, bare_err)
        bare_words = bare_out.split()
        bare_us = int(bare_words[1]) / 1e3 / int(bare_words[3])
        bare_cycles = cycles(sb, "/tmp/bare_cycles.txt")
        gw_calls, gw_sys_reads, gw_top = count_gateway_calls(sb, pid)
        cl_calls, cl_sys_reads, cl_top = count_client_calls(sb, tools)
    gw_reads = sum(c[2] for c in gw_cycles)
    bad = [c for c in gw_cycles + cl_cycles if c[2] != TAGS]
    assert not bad, "cycles without %d reads: %r" % (TAGS, bad)
    gw_ms = statistics.median((c[1] - c[0]) / 1e6 for c in gw_cycles)
    cl_ms = statistics.median((c[1] - c[0]) / 1e6 for c in cl_cycles)
    gw_us = (cpu1 - cpu0) / 1e3 / gw_reads
    cl_us = client_cpu / 1e3 / client_reads
    # The CPU figures compare like with like only while the traffic is the same: one
    # segment per request and reply, no pure ACKs of either side's own.
    log("TCP segments per connection at the server, in/out (median): gateway %s, libmodbus "
        "client %s, bare client %s" % tuple(median_segments(c) for c in
                                            (gw_cycles, cl_cycles, bare_cycles)))
    log("CPU per read of a bare write/recv client beside them: %.1f us, %.3f of the libmodbus "
        "client's, %.3f of the gateway's" % (bare_us, bare_us / cl_us, bare_us / gw_us))
    by_thread = sorted(((t - threads0.get(name, 0)) / 1e3 / gw_reads, name)
                       for name, t in threads1.items())
    log("CPU per read by gateway thread: " +
        ", ".join("%s %.2f us" % (name, us) for us, name in reversed(by_thread)))
    # What the gateway would cost with a poller as lean as the bare client: the least this
    # wire (one connection per cycle, one request answered before the next) allows.
    floor_us = bare_us + sum(us for us, name in by_thread if not name.startswith("poll"))
    log("CPU per read with a poller as lean as the bare client (its CPU plus the gateway's "
        "other threads): %.1f us, %.3f of the libmodbus client's" % (floor_us, floor_us / cl_us))
    log("system calls per read, gateway: " + top_calls(gw_top, gw_sys_reads))
    log("system calls per read, client: " + top_calls(cl_top, cl_sys_reads))
    gw_per, cl_per = gw_calls / gw_sys_reads, cl_calls / cl_sys_reads
    return [
        ("Modbus TCP cycle, 64 tags (median of %d)" % n,
         "gateway %.2f ms, libmodbus client %.2f ms" % (gw_ms, cl_ms), gw_ms / cl_ms, TCP_BOUND),
        ("CPU per tag read (%d / %d reads)" % (gw_reads, client_reads),
         "gateway %.1f us, libmodbus client %.1f us" % (gw_us, cl_us), gw_us / cl_us, CPU_BOUND),
        ("System calls per tag read (%d / %d reads)" % (gw_sys_reads, cl_sys_reads),
         "gateway %.2f, libmodbus client %.2f" % (gw_per, cl_per), gw_per / cl_per,
         SYSCALL_BOUND),
    ]


def count_gateway_calls(sb, pid):
    """strace -f -c of the whole gateway over SYSCALL_CYCLES whole cycles: every thread, so
    the poller, the MQTT thread's publishing and loop, and the idle pauses between cycles."""
    seen = len(cycles(sb, "/tmp/gw_cycles.txt"))
    wait_for(lambda: len(cycles(sb, "/tmp/gw_cycles.txt")) > seen, 10, "a gateway cycle")
    start = len(cycles(sb, "/tmp/gw_cycles.txt"))
    out = "/tmp/ferrox-bench-strace-%d.txt" % os.getpid()
    # -p of the process attaches every thread it has.
    tracer = subprocess.Popen(["strace", "-f", "-c", "-o", out, "-p", str(pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Attached within the current idle pause: the window holds whole cycles only.
    wait_for(lambda: len(cycles(sb, "/tmp/gw_cycles.txt")) >= start + SYSCALL_CYCLES,
             3 * SYSCALL_CYCLES + 30, "%d traced gateway cycles" % SYSCALL_CYCLES)
    done = cycles(sb, "/tmp/gw_cycles.txt")[start:start + SYSCALL_CYCLES]
    # End in the idle pause after the last cycle: wait for its publish to be done.
    time.sleep(0.3)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    with open(out) as f:
        total, calls = strace_summary(f.read())
    os.unlink(out)
    return total, sum(c[2] for c in done), calls


def count_client_calls(sb, tools):
    """strace -f -c of a whole client run of SYSCALL_CYCLES cycles (start-up included)."""
    client = sb.popen(["strace", "-f", "-c", "-o", "/tmp/client.strace",
                       os.path.join(tools, "modbus_client"), "127.0.0.1", str(CLIENT_PORT),
                       str(TAGS), str(SYSCALL_CYCLES), "1000"])
    out, err = client.communicate(timeout=3 * SYSCALL_CYCLES + 30)
    assert client.returncode == 0, "traced client failed: %s %s" % (out, err)
    total, calls = strace_summary(sb.read("/tmp/client.strace"))
    return total, int(out.split()[3]), calls


# ---- figure 2: serial time per tag ------------------------------------------------------------

FERROX_REQUEST, FERROX_MI_REPLY = 33, 29   # bytes of a read request and of a 16-bit reply
RTU_REQUEST, RTU_REGISTER_REPLY = 8, 7


def wire_ms(baud, byte_count):
    return byte_count * 10 * 1000.0 / baud


def silence_ms(baud):
    """The 3.5-character silence an RTU request waits for after the frame before it (11-bit
    characters; 1.75 ms above 19200 baud). The gateway keeps it, libmodbus's client does not:
    the serial figure adds it to the client's time, so both are judged on a line that keeps it."""
    return 1.75 if baud > 19200 else 3.5 * 11 * 1000.0 / baud


def spacings_ms(records, kind_key, kind_value):
    """Median time between consecutive requests inside a cycle (gaps over 0.5 s end one)."""
    times = [r["t"] for r in records if r.get(kind_key) == kind_value]
    gaps = [(b - a) * 1000 for a, b in zip(times, times[1:]) if b - a < 0.5]
    return statistics.median(gaps), len(gaps)


def start_rtu_plc(sb, line, state, log_path, baud):
    sb.spawn([PY, os.path.join(REPO, "testbed", "modbus_plc.py"), "--rtu", line,
              "--baud", str(baud), "--state", state, "--log", log_path,
              "--unit", "1", "--wire-delay", str(baud),
              "--turnaround-ms", str(TURNAROUND_MS)])


def bench_serial_at(tools, baud, n_cycles):
    line = dict(baud_rate=str(baud), databits="8", parity="none", stopbits="1")
    fx_tags = [dict(data_type=3, tag_id=str(i), name="f%d" % i, access="RW", address=100 + i)
               for i in range(SERIAL_TAGS)]
    fx = Plc("fx", "SN-FX", fx_tags, communication_method="serial", plc_model="fx200",
             serial_device="rs232", **line)
    mb = Plc("mb", "SN-MB", modbus_tags(SERIAL_TAGS), communication_method="serial",
             plc_model="modbus_slave", serial_device="rs485", modbus_device_id=1, read_blocks=0,
             **line)
    with Sandbox() as sb:
        # The ferrox line is the simulator's own pty (no relay), as its figure is judged
        # against the wire time itself; both Modbus lines are socat pairs alike.
        sb.spawn([PY, FERROX_PLC, "--serial", "/dev/rs232", "--own-pty", "--state",
                  "/tmp/fx.json", "--log", "/tmp/fx.log", "--wire-delay", str(baud),
                  "--turnaround-ms", str(TURNAROUND_MS)])
        deadline = time.monotonic() + 10
        while not sb.exists("/dev/rs232"):
            assert time.monotonic() < deadline, "ferrox simulator made no /dev/rs232"
            time.sleep(0.01)
        sb.pty_pair("/dev/rs485", "/tmp/plc485")
        # The reference client's line: the same kind of pty pair and the same simulator.
        sb.pty_pair("/dev/rs485ref", "/tmp/plc485ref")
        write_configuration(sb, [fx, mb])
        start_daemons(sb)
        sb.write("/tmp/fx.json", json.dumps({"values": {}}))
        sb.write("/tmp/mbw.json", json.dumps({"units": {"1": {"hr": {}}}}))
        start_rtu_plc(sb, "/tmp/plc485", "/tmp/mbw.json", "/tmp/mbw.log", baud)
        start_rtu_plc(sb, "/tmp/plc485ref", "/tmp/mbw.json", "/tmp/mbc.log", baud)
        cloud = Cloud(sb, shadow_desired((fx, 1, 0), (mb, 1, 0)))
        start_gateway(sb)
        # The client's cycles run meanwhile, 1 s apart like the gateway's.
        client = sb.popen([os.path.join(tools, "modbus_rtu_client"), "/dev/rs485ref", str(baud),
                           "1", str(SERIAL_TAGS), str(n_cycles), "1000"])
        cloud.wait_telemetry(fx, n_cycles, 60)
        cloud.wait_telemetry(mb, n_cycles, 60)
        out, err = client.communicate(timeout=10 * n_cycles + 30)
        assert client.returncode == 0, "RTU client failed: %s %s" % (out, err)
        fx_log, mb_log, cl_log = plc_log(sb, "fx"), plc_log(sb, "mbw"), plc_log(sb, "mbc")
    fx_ms, fx_count = spacings_ms(fx_log, "kind", "read")
    fx_budget = wire_ms(baud, FERROX_REQUEST + FERROX_MI_REPLY) + TURNAROUND_MS
    mb_ms, mb_count = spacings_ms(mb_log, "op", "get")
    cl_ms, cl_count = spacings_ms(cl_log, "op", "get")
    return [
        ("Serial ferrox at %d baud (median of %d)" % (baud, fx_count),
         "%.2f ms per tag, wire %.2f + turnaround %.1f ms" % (
             fx_ms, fx_budget - TURNAROUND_MS, TURNAROUND_MS), fx_ms / fx_budget, SERIAL_BOUND),
        ("Serial Modbus RTU at %d baud (%d / %d gaps)" % (baud, mb_count, cl_count),
         "gateway %.2f ms per tag, libmodbus RTU client %.2f + silence %.2f ms" % (
             mb_ms, cl_ms, silence_ms(baud)),
         mb_ms / (cl_ms + silence_ms(baud)), RTU_CLIENT_BOUND),
    ]


def bench_serial(tools, n_cycles):
    return bench_serial_at(tools, 9600, n_cycles) + bench_serial_at(tools, 115200, n_cycles)


# ---- block reads: one request per block, beside libmodbus reading the same block ----------------

BLOCK_TCP_BOUND = 1.10      # gateway block cycle / libmodbus client's, Modbus TCP
BLOCK_KEPT_BOUND = 1.0      # the same with tcp_keep_open 1
BLOCK_CPU_TAG_BOUND = 0.25  # gateway CPU per tag value / the per-tag libmodbus client's
BLOCK_CPU_KEPT_BOUND = 0.15  # the same with tcp_keep_open 1
BLOCK_CPU_BLOCK_BOUND = 1.2  # gateway CPU per tag value / the block-reading client's
BLOCK_RTU_BOUND = 1.05      # the same on a serial line
BLOCK_WIRE_BOUND = 1.10     # RTU cycle in blocks / the wire time of its requests
BLOCK_VS_TAGS_BOUND = 0.20  # RTU cycle in blocks / one request per tag, same registers
BLOCK_BAUDS = (9600, 115200)
GAPPED = (0, 100, 200, 300)  # first addresses of the gapped PLC's blocks of 16 registers
GAPPED_RUN = 16


def block_client(tools, *args):
    return [os.path.join(tools, "modbus_block_client")] + [str(a) for a in args]


def rtu_cycles_ms(records, baud):
    """Per cycle (gaps over 0.5 s end one): from the first request's arrival at the simulator
    to the sending of the last reply (its arrival plus the simulator's wire delay: request and
    reply at 10 bits per byte and the turnaround), as the line sees the cycle; and the
    cycle's requests."""
    gets = [r for r in records if r["op"] == "get"]
    groups = []
    for r in gets:
        if not groups or r["t"] - groups[-1][-1]["t"] > 0.5:
            groups.append([])
        groups[-1].append(r)
    wire = lambda r: (RTU_REQUEST + 5 + 2 * r["count"]) * 10.0 / baud + TURNAROUND_MS / 1000
    return [((g[-1]["t"] + wire(g[-1]) - g[0]["t"]) * 1000, len(g)) for g in groups]


def rtu_wire_ms(baud, counts):
    """What the line needs for a cycle of these requests (registers each), from the first
    request's first byte to the last reply's last: every frame, every turnaround and the
    3.5-character silence before each request but the first (the measured span starts at the
    first request)."""
    return (sum(wire_ms(baud, RTU_REQUEST + 5 + 2 * c) + TURNAROUND_MS for c in counts) +
            (len(counts) - 1) * silence_ms(baud))


def tcp_cycle_ms(conns):
    return statistics.median((c[1] - c[0]) / 1e6 for c in conns)


def bench_blocks_tcp(tools, n, keep_open):
    """The gateway reading 64 registers in one block per cycle (one connection per cycle, or
    the kept one), beside a libmodbus client reading the same block (connect, one read, close)
    and the per-tag libmodbus client (connect, 64 reads of one register, close): cycle and
    CPU per tag value."""
    with Sandbox() as sb:
        plc = modbus_tcp_plc(0, modbus_tags(TAGS), tcp_keep_open=keep_open)  # read_blocks 1
        write_configuration(sb, [plc])
        start_daemons(sb)
        start_server(sb, tools, SERVER_PORT, "/tmp/gw_cycles.txt")
        start_server(sb, tools, CLIENT_PORT, "/tmp/client_cycles.txt")
        start_server(sb, tools, BARE_PORT, "/tmp/tag_cycles.txt")
        cloud = Cloud(sb, shadow_desired((plc, 1, 0)))
        gw = start_gateway(sb)
        doc = cloud.wait_telemetry(plc, 2, 30)[-1][2]
        assert len(doc["values"]) == TAGS, doc
        pid = wait_for(gw.command_pid, 10, "the gateway's PID")
        # A kept connection's cycle is written when the next one starts: the CPU window runs
        # from the middle of one idle pause to the middle of another, so it holds whole cycles.
        seen = len(cycles(sb, "/tmp/gw_cycles.txt"))
        wait_for(lambda: len(cycles(sb, "/tmp/gw_cycles.txt")) > seen, 10, "a gateway cycle")
        time.sleep(0.5)
        start = len(cycles(sb, "/tmp/gw_cycles.txt"))
        cpu0 = cpu_ns(pid)
        threads0 = cpu_ns_by_thread(pid)
        client = sb.popen(block_client(tools, "tcp", "127.0.0.1", CLIENT_PORT, 1, 0, TAGS, n,
                                       1000))
        per_tag = sb.popen([os.path.join(tools, "modbus_client"), "127.0.0.1", str(BARE_PORT),
                            str(TAGS), str(n), "1000"])
        wait_for(lambda: len(cycles(sb, "/tmp/gw_cycles.txt")) >= start + n, 3 * n + 30,
                 "%d gateway cycles" % n)
        time.sleep(0.5)
        cpu1 = cpu_ns(pid)
        threads1 = cpu_ns_by_thread(pid)
        done = len(cycles(sb, "/tmp/gw_cycles.txt"))
        values = [len(json.loads(m[1])["values"]) for m in cloud.telemetry(plc)[-(done - start):]]
        out, err = client.communicate(timeout=3 * n + 30)
        assert client.returncode == 0, "block client failed: %s %s" % (out, err)
        tag_out, tag_err = per_tag.communicate(timeout=3 * n + 30)
        assert per_tag.returncode == 0, "per-tag client failed: %s %s" % (tag_out, tag_err)
        gw_cycles = cycles(sb, "/tmp/gw_cycles.txt")[start:done]
        cl_cycles = cycles(sb, "/tmp/client_cycles.txt")
        tag_cycles = cycles(sb, "/tmp/tag_cycles.txt")
    bad = [c for c in gw_cycles + cl_cycles if c[2] != 1]
    assert not bad, "cycles of more than one request: %r" % bad
    assert all(v == TAGS for v in values), "payloads without %d values: %r" % (TAGS, values)
    bad = [c for c in tag_cycles if c[2] != TAGS]
    assert not bad, "per-tag client cycles without %d reads: %r" % (TAGS, bad)
    gw_ms, cl_ms = tcp_cycle_ms(gw_cycles), tcp_cycle_ms(cl_cycles)
    tag_ms = tcp_cycle_ms(tag_cycles)
    gw_values = len(gw_cycles) * TAGS
    gw_us = (cpu1 - cpu0) / 1e3 / gw_values
    words, tag_words = out.split(), tag_out.split()
    cl_us = int(words[1]) / 1e3 / (int(words[3]) * TAGS)
    tag_us = int(tag_words[1]) / 1e3 / int(tag_words[3])
    kind = "kept connection" if keep_open else "one connection per cycle"
    log("blocks over TCP, %s: TCP segments per cycle at the server, in/out (median): gateway "
        "%s, libmodbus block client %s, per-tag client %s; per-tag client's cycle %.3f ms" % (
            kind, median_segments(gw_cycles), median_segments(cl_cycles),
            median_segments(tag_cycles), tag_ms))
    by_thread = sorted(((t - threads0.get(name, 0)) / 1e3 / gw_values, name)
                       for name, t in threads1.items())
    log("blocks over TCP, %s: CPU per tag value by gateway thread: " % kind +
        ", ".join("%s %.3f us" % (name, us) for us, name in reversed(by_thread)))
    cpu_detail = "gateway %.3f us, per-tag client %.3f us, block client %.3f us" % (
        gw_us, tag_us, cl_us)
    if keep_open:
        return [
            ("Modbus TCP block of %d, kept connection, cycle (median of %d)" % (
                TAGS, len(gw_cycles)),
             "gateway %.3f ms (first request to reply), libmodbus block client %.3f ms" % (
                 gw_ms, cl_ms), gw_ms / cl_ms, BLOCK_KEPT_BOUND),
            ("CPU per tag value, blocks, kept connection / per-tag client (%d values)" %
             gw_values, cpu_detail, gw_us / tag_us, BLOCK_CPU_KEPT_BOUND),
        ]
    return [
        ("Modbus TCP block of %d registers (median of %d)" % (TAGS, len(gw_cycles)),
         "gateway %.3f ms, libmodbus block client %.3f ms" % (gw_ms, cl_ms), gw_ms / cl_ms,
         BLOCK_TCP_BOUND),
        ("CPU per tag value, blocks / per-tag client (%d values)" % gw_values, cpu_detail,
         gw_us / tag_us, BLOCK_CPU_TAG_BOUND),
        ("CPU per tag value, blocks / block client (%d values)" % gw_values, cpu_detail,
         gw_us / cl_us, BLOCK_CPU_BLOCK_BOUND),
    ]


def bench_blocks_rtu(tools, n, baud):
    line = dict(baud_rate=str(baud), databits="8", parity="none", stopbits="1")
    blocks = Plc("mbb", "SN-MBB", modbus_tags(TAGS), communication_method="serial",
                 plc_model="modbus_slave", serial_device="rs485", modbus_device_id=1, **line)
    per_tag = Plc("mbt", "SN-MBT", modbus_tags(TAGS), communication_method="serial",
                  plc_model="modbus_slave", serial_device="rs232", modbus_device_id=1,
                  read_blocks=0, **line)
    gapped_tags = [dict(t, address=a + k, tag_id="g%d" % (a + k), name="g%d" % (a + k))
                   for a in GAPPED for k, t in enumerate(modbus_tags(GAPPED_RUN))]
    gapped = Plc("mbg", "SN-MBG", gapped_tags, communication_method="serial",
                 plc_model="modbus_slave", serial_device="usb", modbus_device_id=1, block_gap=0,
                 **line)
    with Sandbox() as sb:
        # Four lines alike: the gateway's PLC read in blocks, its PLC read per tag, its PLC
        # with four blocks apart (the USB line), and the libmodbus block client's; each its
        # own simulator with the wire delay of the line's speed.
        sb.pty_pair("/dev/rs485", "/tmp/plc485")
        sb.pty_pair("/dev/rs232", "/tmp/plc232")
        sb.write("/tmp/USB_to_serial_dev_path", "ttyUSB0")
        sb.pty_pair("/dev/ttyUSB0", "/tmp/plcusb")
        sb.pty_pair("/dev/rs485ref", "/tmp/plc485ref")
        write_configuration(sb, [blocks, per_tag, gapped])
        start_daemons(sb)
        sb.write("/tmp/mbw.json", json.dumps({"units": {"1": {"hr": {}}}}))
        start_rtu_plc(sb, "/tmp/plc485", "/tmp/mbw.json", "/tmp/mbb.log", baud)
        start_rtu_plc(sb, "/tmp/plc232", "/tmp/mbw.json", "/tmp/mbt.log", baud)
        start_rtu_plc(sb, "/tmp/plcusb", "/tmp/mbw.json", "/tmp/mbg.log", baud)
        start_rtu_plc(sb, "/tmp/plc485ref", "/tmp/mbw.json", "/tmp/mbc.log", baud)
        cloud = Cloud(sb, shadow_desired((blocks, 1, 0), (per_tag, 1, 0), (gapped, 1, 0)))
        start_gateway(sb)
        client = sb.popen(block_client(tools, "rtu", "/dev/rs485ref", baud, 1, 0, TAGS, n,
                                       1000))
        for plc in (blocks, per_tag, gapped):
            doc = cloud.wait_telemetry(plc, n + 1, 10 * n + 60)[-1][2]
            assert len(doc["values"]) == TAGS, doc
        out, err = client.communicate(timeout=10 * n + 30)
        assert client.returncode == 0, "RTU block client failed: %s %s" % (out, err)
        gw, tags, gap, cl = (rtu_cycles_ms(plc_log(sb, name), baud)[1:-1]
                             for name in ("mbb", "mbt", "mbg", "mbc"))
    for name, got, want in (("gateway blocks", gw, 1), ("per tag", tags, TAGS),
                            ("gapped", gap, len(GAPPED)), ("client", cl, 1)):
        assert got and all(k == want for _, k in got), "%s: %r" % (name, got)
    gw_ms, tags_ms, gap_ms, cl_ms = (statistics.median(ms for ms, _ in c)
                                     for c in (gw, tags, gap, cl))
    wire = rtu_wire_ms(baud, [TAGS])
    gap_wire = rtu_wire_ms(baud, [GAPPED_RUN] * len(GAPPED))
    rows = [
        ("Modbus RTU block of %d registers at %d baud (%d / %d cycles)" % (
            TAGS, baud, len(gw), len(cl)),
         "gateway %.2f ms, libmodbus block client %.2f ms" % (gw_ms, cl_ms), gw_ms / cl_ms,
         BLOCK_RTU_BOUND),
        ("Modbus RTU block of %d registers at %d baud / wire time (%d cycles)" % (
            TAGS, baud, len(gw)),
         "gateway %.2f ms, wire+turnaround %.2f ms" % (gw_ms, wire), gw_ms / wire,
         BLOCK_WIRE_BOUND),
        ("Modbus RTU %d blocks of %d apart at %d baud / wire time (%d cycles)" % (
            len(GAPPED), GAPPED_RUN, baud, len(gap)),
         "gateway %.2f ms, wire+turnarounds+silences %.2f ms" % (gap_ms, gap_wire),
         gap_ms / gap_wire, BLOCK_WIRE_BOUND),
    ]
    if baud == 9600:
        rows.append(
            ("Modbus RTU cycle of %d registers at %d baud, blocks / per tag (%d cycles)" % (
                TAGS, baud, len(tags)),
             "blocks %.1f ms, one request per tag %.1f ms" % (gw_ms, tags_ms), gw_ms / tags_ms,
             BLOCK_VS_TAGS_BOUND))
    return rows


def bench_blocks(tools, quick):
    n_tcp, n_rtu = (5, 3) if quick else (30, 6)
    return (bench_blocks_tcp(tools, n_tcp, 0) + bench_blocks_tcp(tools, n_tcp, 1) +
            [row for baud in BLOCK_BAUDS for row in bench_blocks_rtu(tools, n_rtu, baud)])


# ---- figure 3: footprint -----------------------------------------------------------------------

def bench_footprint(tools, total, early):
    plcs = [modbus_tcp_plc(i, modbus_tags(TAGS), modbus_alerts(TAGS))
            for i in range(FOOTPRINT_PLCS)]
    with Sandbox() as sb:
        write_configuration(sb, plcs)
        start_daemons(sb)
        start_server(sb, tools, SERVER_PORT, "/tmp/gw_cycles.txt")
        cloud = Cloud(sb, shadow_desired(*[(p, 1, 1) for p in plcs]))
        sub = sb.spawn(["mosquitto_sub", "-h", "localhost", "-p", str(broker.PORT),
                        "--cafile", broker.CLIENT_FILES["ca"],
                        "--cert", broker.CLIENT_FILES["cert"],
                        "--key", broker.CLIENT_FILES["key"], "-t", "v1/device/+/asset/+/tag"])
        gw = start_gateway(sb)
        pid = wait_for(gw.command_pid, 10, "the gateway's PID")

        def done():
            return min(len(cloud.telemetry(p)) for p in plcs)

        marks = []
        for target in sorted({early, *range(100, total + 1, 100), total}):
            if target > total:
                continue
            wait_for(lambda: done() >= target, 4 * (target - done()) + 60,
                     "%d cycles of every PLC" % target)
            now = anonymous_mappings(pid)
            marks.append((target, status_kb(pid, "VmRSS"), sum(kb for _, kb in now.values())))
            log("cycle %d: VmRSS %d kB, heap+anonymous %d kB" % marks[-1])
            if target == early:
                early_kb = {lo: kb for lo, (_, kb) in now.items()}
                continue
            grown = ["%s %+d kB" % (label, kb - early_kb.get(lo, 0))
                     for lo, (label, kb) in sorted(now.items()) if kb != early_kb.get(lo, 0)]
            if grown:
                log("  since cycle %d: %s" % (early, ", ".join(grown)))
        assert gw.poll() is None and sub.poll() is None, "gateway or mosquitto_sub ended"
        sub_pid = wait_for(sub.command_pid, 10, "mosquitto_sub's PID")
        sub_rss = status_kb(sub_pid, "VmRSS")
        for who, p in (("ferrox_master", pid), ("mosquitto_sub", sub_pid)):
            log("%s resident: %s" % (who, ", ".join("%s %d kB" % (n, kb)
                                                    for kb, n in rss_by_mapping(p))))
        tags_seen = all(len(json.loads(cloud.telemetry(p)[-1][1])["values"]) >= TAGS
                        for p in plcs)
    assert tags_seen, "a PLC's last payload lacks its tags"
    at_early = next(m for m in marks if m[0] == early)
    final = marks[-1]
    growth = final[2] - at_early[2]
    return [
        ("Footprint: VmRSS after %d cycles of %d PLCs" % (final[0], FOOTPRINT_PLCS),
         "ferrox_master %d kB, mosquitto_sub (TLS) %d kB" % (final[1], sub_rss),
         final[1] / sub_rss, RSS_BOUND),
        ("Heap growth, cycle %d to %d" % (early, final[0]),
         "heap+anonymous Rss %d kB -> %d kB" % (at_early[2], final[2]), growth, 0),
    ], marks


# ---- figure 6: bytes on the cellular link, per telemetry mode ---------------------------------

LINK_PLCS = 6                # the test bed's plant: 6 Modbus TCP PLCs x 64 tags
LINK_PERIOD_S = 10           # tag period of every PLC
LINK_CHANGE = 0.1            # share of a PLC's registers that change per cycle
LINK_SEED = 7
LINK_WINDOW_S = 300          # the counted window, from a quiet moment to one after it
MONTH_S = 30 * 86400         # a 30-day month
BILL_UNIT = 5120             # the cloud bills each message in 5 KB units
SEGMENT_HEADERS = 52         # IPv4 20, TCP 20, timestamps 12
DEFAULT_EXPECTED = 19.13     # bytes per tag value of today's form, measured before batches
DEFAULT_TOLERANCE = 0.02
LINK_MTU = 1500              # the sandbox's loopback cut to a cellular link's MTU
IDLE_BOUND_MB = 1.0          # keepalive_s 600, idle: MB a month
NO_BOUND = float("inf")      # a figure for the table only
LINK_WALK = 100              # the second value model: a change moves by 1..100 counts
LINK_LONG_IDLE_S = 1300      # linkidle: a window that holds two pings of keepalive_s 600
# name: (router options, PLC options, tag period, simulator's walk step or 0 for uniform
# values); idle cases have one PLC polled once a day. The bounds are judged on the uniform
# plant; the _walk cases are the same modes with values that move like an analog signal.
LINK_CASES = {
    "default": ({}, {}, LINK_PERIOD_S, 0),
    "batch": ({"batch_s": 60}, {}, LINK_PERIOD_S, 0),
    "deflate": ({"batch_s": 60, "compress": "deflate"}, {}, LINK_PERIOD_S, 0),
    "zstd": ({"batch_s": 60, "compress": "zstd"}, {}, LINK_PERIOD_S, 0),
    "zstd_changed": ({"batch_s": 60, "compress": "zstd"}, {"report": "changed"}, LINK_PERIOD_S,
                     0),
    "idle60": ({"keepalive_s": 60}, {}, 86400, 0),
    "idle600": ({"keepalive_s": 600}, {}, 86400, 0),
    "zstd_walk": ({"batch_s": 60, "compress": "zstd"}, {}, LINK_PERIOD_S, LINK_WALK),
    "zstd_changed_walk": ({"batch_s": 60, "compress": "zstd"}, {"report": "changed"},
                          LINK_PERIOD_S, LINK_WALK),
    # batches 60-70 s apart with keepalive_s 60 need a ping before most of them
    "zstd_ka90": ({"batch_s": 60, "compress": "zstd", "keepalive_s": 90}, {}, LINK_PERIOD_S, 0),
}
LINK_PORT = 1502


def start_link_cloud(sb, plcs, period):
    """The link benches' cloud side: the TLS broker behind the counting relay, and the shadow
    emulator on the broker directly (giving each PLC its tag period), recording the PLCs' and
    the batch topic. Returns (shadow, relay, the recorded topics)."""
    from testbed.relay import Relay
    certs = broker.make_certs()
    broker.install_client_files(sb, certs)
    broker.Broker(sb, certs, port=Relay.BROKER_PORT).start()
    topics = [p.topic for p in plcs] + ["v1/device/%s/batch" % DEVICE_ID]
    shadow = broker.ShadowEmulator(sb, certs, DEVICE_ID, port=Relay.BROKER_PORT,
                                   desired=shadow_desired(*[(p, period, 0) for p in plcs]),
                                   record=topics).start()
    return shadow, Relay(sb).start(), topics


def link_case(name, window_s):
    """One mode in its own sandbox: the gateway -> counting relay -> TLS broker, the shadow
    emulator straight on the broker recording the telemetry. The window runs from a quiet
    moment (no telemetry for 0.3 s) to the first quiet moment window_s later; the relay's
    counts at both ends give the link's bytes of the window, the emulator's record the
    messages in it. Returns the figures as a dict."""
    general, device, period, walk = LINK_CASES[name]
    trace = os.environ.get("FERROX_LINK_TRACE")  # a host dir: keep every segment and message
    idle = period > LINK_PERIOD_S
    plcs = [modbus_tcp_plc(i, modbus_tags(TAGS), port=LINK_PORT, modbus_device_id=i + 1,
                           **device)
            for i in range(1 if idle else LINK_PLCS)]
    with Sandbox() as sb:
        sb.run(["ip", "link", "set", "lo", "mtu", str(LINK_MTU)], timeout=5, check=True)
        write_configuration(sb, plcs, general=general)
        start_daemons(sb)
        sb.spawn([PY, os.path.join(REPO, "testbed", "modbus_plc.py"), "--tcp",
                  "127.0.0.1:%d" % LINK_PORT, "--changing", str(TAGS), "--change-fraction",
                  str(LINK_CHANGE), "--seed", str(LINK_SEED)] +
                 (["--walk", str(walk)] if walk else []) +
                 sum((["--unit", str(i + 1)] for i in range(len(plcs))), []))
        wait_port(sb, LINK_PORT)
        shadow, relay, topics = start_link_cloud(sb, plcs, period)
        if trace:
            sb.spawn([PY, os.path.join(REPO, "bench", "link_trace.py"), "8883",
                      "/tmp/segments.jsonl"])
        gw = start_gateway(sb)
        pid = wait_for(gw.command_pid, 10, "the gateway's PID")

        def telemetry():
            return [Msg(e["topic"], bytes.fromhex(e["hex"]), e["t"]) for e in list(shadow.events)
                    if e.get("event") == "message" and e["topic"] in topics]

        # Steady state: every PLC published (in batches: the first batch, and the next one
        # holds only steady cycles), so the window holds no start-up.
        batches = "batch_s" in general
        wait_for(lambda: len(telemetry()) >= (1 if batches else len(plcs)), 120,
                 "telemetry of every PLC")
        if batches:
            seen = len(telemetry())
            wait_for(lambda: len(telemetry()) > seen, 120, "a second batch")

        def quiet_count():
            while True:
                got = telemetry()
                if not got or time.time() - got[-1].t >= 0.3:
                    c = relay.count()
                    return time.time(), c, len(telemetry())
                time.sleep(0.02)

        t0, c0, k0 = quiet_count()
        time.sleep(window_s)
        t1, c1, k1 = quiet_count()
        in_window = [m for m in telemetry()[k0:k1]]
        sizes = [len(m.raw) for m in in_window]
        cycles_sent = sum(len(json.loads(batch_text(m.raw))["cycles"])
                          if m.topic.endswith("/batch") else 1 for m in in_window)
        check = None
        if name == "default":
            # The gateway's own count beside the relay's, both from the connection's start.
            os.kill(pid, signal.SIGUSR1)
            time.sleep(0.5)
            mine = relay.count()
            doc = json.loads(sb.read("/var/run/ferrox/status.json"))
            check = {"gateway": doc["link"]["bytes"]["month"], "relay": mine}
        timeline = [(round(m.t - t0, 1), m.topic.split("/")[-2], len(m.raw)) for m in telemetry()]
        messages = [r.msg for r in sb.syslog() if "FERROX" in r.msg][-12:]
        if trace:
            os.makedirs(trace, exist_ok=True)
            with open(os.path.join(trace, name + ".segments.jsonl"), "w") as f:
                f.write("".join(json.dumps(dict(json.loads(line), t0=t0, t1=t1)) + "\n"
                                for line in sb.read("/tmp/segments.jsonl").splitlines()))
            for k, m in enumerate(telemetry()):
                with open(os.path.join(trace, "%s.%03d.%.3f.msg" % (name, k, m.t)), "wb") as f:
                    f.write(m.raw)
        assert gw.poll() is None, "the gateway ended"
        assert c1["conns"] == c0["conns"] == 1, "the link was made again: %r %r" % (c0, c1)
    payload = (c1["up"] - c0["up"]) + (c1["down"] - c0["down"])
    segs = (c1["segs_in"] - c0["segs_in"]) + (c1["segs_out"] - c0["segs_out"])
    return {"name": name, "window_s": t1 - t0, "messages": len(in_window), "cycles": cycles_sent,
            "values": cycles_sent * TAGS, "up": c1["up"] - c0["up"],
            "down": c1["down"] - c0["down"], "payload": payload, "segments": segs,
            "bytes": payload + SEGMENT_HEADERS * segs, "sizes": sizes,
            "billed": sum(-(-n // BILL_UNIT) for n in sizes), "check": check,
            "timeline": timeline, "log": messages}


Msg = collections.namedtuple("Msg", "topic raw t")  # a recorded message's exact bytes


def batch_text(raw):
    import zlib
    if raw[:1] == b"d":
        return zlib.decompress(raw[1:], -15)
    if raw[:1] == b"z":
        return subprocess.run(["zstd", "-dc"], input=raw[1:], capture_output=True,
                              check=True).stdout
    return raw


def bench_link(tools, quick):
    """Every mode at once, each in a sandbox of its own (bench.py --link-case)."""
    window = 120 if quick else LINK_WINDOW_S
    procs = {name: subprocess.Popen([sys.executable, os.path.abspath(__file__), "--tools", tools,
                                     "--link-case", name, "--link-window", str(window)],
                                    stdout=subprocess.PIPE, text=True)
             for name in LINK_CASES}
    return link_rows(link_results(procs, window))


def link_results(procs, window):
    got = {}
    for name, p in procs.items():
        out, _ = p.communicate(timeout=window + 900)
        assert p.returncode == 0, "link case %s failed" % name
        got[name] = json.loads(out.splitlines()[-1])
        log("link case %s" % out.splitlines()[-1])
    return got


def bench_link_idle(tools, quick):
    """keepalive_s 600 idle, observed over a window that holds two of its pings."""
    window = 240 if quick else LINK_LONG_IDLE_S
    procs = {"idle600": subprocess.Popen([sys.executable, os.path.abspath(__file__), "--tools",
                                          tools, "--link-case", "idle600", "--link-window",
                                          str(window)], stdout=subprocess.PIPE, text=True)}
    r = link_results(procs, window)["idle600"]
    month = r["bytes"] / r["window_s"] * MONTH_S / 1e6
    log("link idle600 over %.0f s: up %d down %d payload bytes, %d segments, %d bytes" % (
        r["window_s"], r["up"], r["down"], r["segments"], r["bytes"]))
    return [("Link: keepalive_s 600 idle, observed, MB a month",
             "%d B in %.0f s, %d segments" % (r["bytes"], r["window_s"], r["segments"]), month,
             IDLE_BOUND_MB)]


def link_rows(got):
    """The figures of the cases' results. A month of telemetry is the plant's cycles of a
    30-day month (6 PLCs x 259,200), at what the window's cycles cost: a window holds whole
    messages, and a batch holds 60-70 s of cycles, so its time would not scale them. An idle
    link is scaled by the window's time."""
    plant_cycles = LINK_PLCS * MONTH_S // LINK_PERIOD_S

    def per_month(r, k):
        if r["cycles"]:
            return r[k] / r["cycles"] * plant_cycles
        return r[k] / r["window_s"] * MONTH_S
    for name, r in got.items():
        log("link %s: %.1f s, %d messages (%d cycles, %d tag values), up %d down %d payload "
            "bytes, %d segments, %d bytes with headers, message sizes %s, billed %d" % (
                name, r["window_s"], r["messages"], r["cycles"], r["values"], r["up"], r["down"],
                r["segments"], r["bytes"], summary_sizes(r["sizes"]), r["billed"]))
        if r["values"]:
            log("  %.3f bytes per tag value (%.3f without headers), %.0f messages, %.0f billed "
                "messages, %.3f GB a month" % (r["bytes"] / r["values"],
                                               r["payload"] / r["values"],
                                               per_month(r, "messages"), per_month(r, "billed"),
                                               per_month(r, "bytes") / 1e9))
        else:
            log("  %.2f MB a month (%.0f bytes a minute)" % (per_month(r, "bytes") / 1e6,
                                                            r["bytes"] / r["window_s"] * 60))
    c = got["default"]["check"]
    g, rel = c["gateway"], c["relay"]
    log("byte counter check (default, since the connection): gateway sent %d received %d "
        "headers %d; relay up %d down %d, 52 x segments %d" % (
            g["sent"], g["received"], g["headers"], rel["up"], rel["down"],
            SEGMENT_HEADERS * (rel["segs_in"] + rel["segs_out"])))
    bpv = {n: got[n]["bytes"] / got[n]["values"] for n in got if got[n]["values"]}
    billed = {n: per_month(got[n], "billed") for n in bpv}
    d = got["default"]
    idle60, idle600 = (per_month(got[n], "bytes") / 1e6 for n in ("idle60", "idle600"))
    # A window of 300 s holds at most one ping of keepalive_s 600: beside the direct scaling,
    # a month of its pings at what one ping cost with keepalive_s 60 (five in its window).
    ping = got["idle60"]["bytes"] / (got["idle60"]["window_s"] / 60.0)
    idle600_pings = ping * MONTH_S / 600 / 1e6
    log("keepalive_s 60: %.0f bytes per ping (the window's bytes over window / 60 s); "
        "keepalive_s 600 at that: %d pings, %.3f MB a month" % (ping, MONTH_S // 600,
                                                                idle600_pings))
    rows = [
        ("Link: default, bytes per tag value / %.2f" % DEFAULT_EXPECTED,
         "%.2f B/value, %d messages of %s B" % (bpv["default"], d["messages"],
                                                summary_sizes(d["sizes"])),
         abs(bpv["default"] / DEFAULT_EXPECTED - 1), DEFAULT_TOLERANCE),
        ("Link: batch_s 60 + zstd, bytes per tag value",
         "%.3f B/value, default %.2f" % (bpv["zstd"], bpv["default"]), bpv["zstd"], 1.2),
        ("Link: batch_s 60 + zstd, billed messages / default's",
         "%.0f / %.0f a month" % (billed["zstd"], billed["default"]),
         billed["zstd"] / billed["default"], 1 / 30.0),
        ("Link: batch_s 60 + zstd + report changed, bytes per tag value",
         "%.3f B/value" % bpv["zstd_changed"], bpv["zstd_changed"], 0.7),
        ("Link: batch_s 60 + deflate, bytes per tag value",
         "%.3f B/value" % bpv["deflate"], bpv["deflate"], NO_BOUND),
        ("Link: batch_s 60, bytes per tag value",
         "%.3f B/value" % bpv["batch"], bpv["batch"], NO_BOUND),
        ("Link: batch_s 60 + zstd + keepalive_s 90, bytes per tag value",
         "%.3f B/value" % bpv["zstd_ka90"], bpv["zstd_ka90"], NO_BOUND),
        ("Link: walk values, batch_s 60 + zstd, bytes per tag value",
         "%.3f B/value" % bpv["zstd_walk"], bpv["zstd_walk"], NO_BOUND),
        ("Link: walk values, batch_s 60 + zstd + report changed, bytes per tag value",
         "%.3f B/value" % bpv["zstd_changed_walk"], bpv["zstd_changed_walk"], NO_BOUND),
        ("Link: keepalive_s 600 idle, MB a month (the larger of two)",
         "%.3f MB scaled, %.3f MB from pings (keepalive_s 60: %.3f MB)" % (
             idle600, idle600_pings, idle60), max(idle600, idle600_pings), IDLE_BOUND_MB),
    ]
    return rows


def summary_sizes(sizes):
    if not sizes:
        return "-"
    return "%d-%d (median %d)" % (min(sizes), max(sizes), statistics.median(sizes))


# ---- the report -------------------------------------------------------------------------------

# ---- figure 5: the command path ---------------------------------------------------------------

def bench_command(n, burst):
    """Write requests published by the cloud side (the shadow emulator) to the moment the
    simulated ferrox PLC logs the write, on loopback."""
    from testbed.plant import ferrox_tcp_plc
    with Sandbox() as sb:
        plc = Plc("press", "SN-CMD", [dict(data_type=3, tag_id="w", name="nw", access="RW",
                                           address=100)],
                  communication_method="tcp_ip", plc_model="fx200", ip_address="127.0.0.1",
                  port=COMMAND_PORT)
        write_configuration(sb, [plc])
        start_daemons(sb)
        ferrox_tcp_plc(sb, COMMAND_PORT, {"values": {"MI:100": 1}}, name="cmd")
        cloud = Cloud(sb, shadow_desired((plc, 60, 0)))
        start_gateway(sb)
        cloud.wait_telemetry(plc, 1, 40)

        def writes():
            return [r for r in plc_log(sb, "cmd") if r["kind"] == "write"]

        lat = []
        for k in range(n):
            seen = len(writes())
            t0 = time.time()
            cloud.shadow.publish(plc.write_topic, json.dumps({"values": {"tag.w": 1000 + k}}))
            got = wait_for(lambda: writes()[seen:], 10, "write %d on the PLC" % k)
            lat.append((got[0]["t"] - t0) * 1000.0)
            time.sleep(0.2)
        seen = len(writes())
        t0 = time.time()
        for k in range(burst):
            cloud.shadow.publish(plc.write_topic, json.dumps({"values": {"tag.w": 2000 + k}}))
        got = wait_for(lambda: writes()[seen:] if len(writes()) >= seen + burst else None, 120,
                       "the burst on the PLC")
        values = [r["value"] for r in got]
        span = got[-1]["t"] - t0
    assert values == list(range(2000, 2000 + burst)), values
    med = statistics.median(lat)
    return [
        ("Cloud write to PLC write (median of %d)" % n,
         "median %.1f ms, min %.1f, max %.1f" % (med, min(lat), max(lat)), med,
         COMMAND_BOUND_MS),
        ("Burst of %d write requests, all on the PLC in order" % burst,
         "last one %.3f s after the first request" % span, span, BURST_BOUND_S),
    ]


def one_run(args, only):
    rows = []
    if "tcp" in only:
        log("Modbus TCP, CPU and system calls")
        rows += bench_tcp(args.tools, 10 if args.quick else 30)
    if "serial" in only:
        log("serial lines")
        rows += bench_serial(args.tools, 2 if args.quick else 4)
    if "footprint" in only:
        total, early = (120, 20) if args.quick else (1000, 100)
        log("footprint, %d cycles (about %d minutes)" % (total, total // 55 + 1))
        footprint, _ = bench_footprint(args.tools, total, early)
        rows += footprint
    if "blocks" in only:
        log("block reads")
        rows += bench_blocks(args.tools, args.quick)
    if "link" in only:
        log("link bytes per mode, all at once (about %d minutes)" %
            ((120 if args.quick else LINK_WINDOW_S) // 60 + 2))
        rows += bench_link(args.tools, args.quick)
    if "linkidle" in only:
        log("link, keepalive_s 600 idle over %d s" % (240 if args.quick else LINK_LONG_IDLE_S))
        rows += bench_link_idle(args.tools, args.quick)
    if "command" in only:
        log("command path")
        rows += bench_command(5 if args.quick else 20, BURST)
    return rows


def print_rows(rows):
    """One line per figure; returns the number of figures that miss their bounds."""
    width = max(len(r[0]) for r in rows)
    failed = 0
    for name, detail, value, bound in rows:
        v = verdict(value, bound)
        failed += v == "FAIL"
        print("%-*s  %-58s ratio %6.3f  bound %5.2f  %s" % (width, name, detail, value, bound, v)
              if bound else
              "%-*s  %-58s growth %5d kB  bound %5d  %s" % (width, name, detail, value, bound, v))
    return failed


def summary_rows(runs):
    """Per figure, over the runs: the median judged against the bound, the spread beside it."""
    rows = []
    for k, first in enumerate(runs[0]):
        values = [run[k][2] for run in runs]
        spread = ("min %.3f max %.3f" % (min(values), max(values)) if first[3]
                  else "min %d max %d kB" % (min(values), max(values)))
        rows.append((first[0].split(" (")[0], "median of %d runs, %s" % (len(runs), spread),
                     statistics.median(values), first[3]))
    return rows


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tools", required=True, help="dir of modbus_server and modbus_client")
    ap.add_argument("--quick", action="store_true", help="a smoke run: fewer cycles")
    ap.add_argument("--only", default="tcp,serial,footprint,command,blocks")
    ap.add_argument("--runs", type=int, default=1,
                    help="repeat the figures; the medians of the runs are judged")
    ap.add_argument("--link-case", help=argparse.SUPPRESS)  # one mode of "link", as JSON
    ap.add_argument("--link-window", type=float, default=LINK_WINDOW_S, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if os.geteuid() != 0:
        sys.exit("bench: the router sandbox needs root")
    if args.link_case:
        print(json.dumps(link_case(args.link_case, args.link_window)))
        return 0
    only = set(args.only.split(","))
    unknown = only - {"tcp", "serial", "footprint", "command", "blocks", "link", "linkidle"}
    if unknown:
        sys.exit("bench: unknown figures %s (tcp, serial, footprint, command, blocks, link, "
                 "linkidle)" %
                 ",".join(sorted(unknown)))
    started = time.time()
    runs = []
    for k in range(max(1, args.runs)):
        if args.runs > 1:
            log("run %d of %d" % (k + 1, args.runs))
        runs.append(one_run(args, only))
    print("ferrox_master performance, %s, %d CPUs, %s%s" % (
        time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(started)), os.cpu_count(), cpu_model(),
        ", QUICK run" if args.quick else ""))
    if len(runs) == 1:
        failed = print_rows(runs[0])
    else:
        for k, rows in enumerate(runs):
            print("run %d" % (k + 1))
            print_rows(rows)
        print("medians of %d runs" % len(runs))
        failed = print_rows(summary_rows(runs))
    print("bench: %d figures, %d failed, %.0f s" % (len(runs[0]), failed, time.time() - started))
    return 1 if failed else 0


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


if __name__ == "__main__":
    sys.exit(main())
