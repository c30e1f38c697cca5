"""The gateway's threads run on stacks sized for what they use. A thread's stack pages
become resident only when touched and stay so, so the resident size of its stack mapping
is its high-water mark: after polls over TCP and over a serial line, a TLS set-up and tag
writes on both, every thread but the main one must sit on a small stack (not the C
library's 8 MB default) and have used at most half of it. Each thread carries the name
top -H and ps -T show for it."""

import json
import os

import pytest

from testbed.plant import (Cloud, Plc, ferrox_serial_plc, modbus_plc, plc_log,
                                shadow_desired, start_daemons, start_gateway, wait_for,
                                write_configuration)
from testbed.sandbox import EMULATOR

MODBUS_PORT = 1502
SIZED_STACK_KB = 256  # no thread stack is set larger
MARGIN = 2            # a stack's size over its high-water mark, at least

# The sanitizer builds' frames and run-time stacks are another matter. Under qemu-user
# (FERROX_BIN_EMULATOR) each thread's stack pointer that the kernel shows is the emulator's
# own, on its host thread's stack; the emulated thread's stack is only guest memory.
pytestmark = [
    pytest.mark.skipif(bool(os.environ.get("ASAN_OPTIONS") or os.environ.get("TSAN_OPTIONS")),
                       reason="high-water marks of the optimised build only"),
    pytest.mark.skipif(bool(os.environ.get(EMULATOR, "").strip()),
                       reason="the kernel shows the emulator's stacks, not the program's"),
]


def mappings(pid):
    """[(start, end, resident kB)] of every mapping of the process."""
    maps, cur = [], None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5 and ":" in head[3]:
                start, end = (int(x, 16) for x in head[0].split("-"))
                cur = [start, end, 0]
                maps.append(cur)
            elif head[0] == "Rss:":
                cur[2] = int(head[1])
    return maps


def thread_stacks(pid):
    """{tid: (stack size kB, resident kB)} of every thread but the main one, found by the
    stack pointer each thread is blocked with (the last but one field of its syscall file);
    None while one of them is running (no stack pointer to see then: look again)."""
    maps = mappings(pid)
    stacks = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        if int(tid) == pid:
            continue
        with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
            fields = f.read().split()
        if len(fields) < 3:
            return None  # "running"
        sp = int(fields[-2], 16)
        hit = [m for m in maps if m[0] <= sp < m[1]]
        assert hit, "no mapping holds the stack pointer of thread %s" % tid
        stacks[tid] = ((hit[0][1] - hit[0][0]) // 1024, hit[0][2])
    return stacks


def thread_names(pid):
    names = []
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            names.append(f.read().rstrip("\n"))
    return sorted(names)


def test_every_thread_stack_is_sized_and_used_to_at_most_half(sandbox):
    sb = sandbox
    sb.pty_pair("/dev/rs485", "/tmp/plc485")
    fx = Plc("fx", "SN-FX", [dict(data_type=3, tag_id="1", name="f1", access="RW", address=100)],
             communication_method="serial", plc_model="fx200", serial_device="rs485",
             baud_rate="115200", databits="8", parity="none", stopbits="1")
    mb = Plc("mb", "SN-MB", [dict(data_type="16bit_int_hi_first", tag_id="1", name="m1",
                                  access="RW", address=1, read_function=3, write_function=6)],
             [dict(data_type=1, index="1", name="a1", severity="MAJOR", address=1)],
             communication_method="tcp_ip", plc_model="modbus_slave", ip_address="127.0.0.1",
             port=MODBUS_PORT, modbus_device_id=1)
    write_configuration(sb, [fx, mb])
    start_daemons(sb)
    ferrox_serial_plc(sb, "/tmp/plc485", {"values": {"MI:100": 5}})
    modbus_plc(sb, "127.0.0.1:%d" % MODBUS_PORT, {"units": {"1": {"hr": {"1": 7}}}})
    cloud = Cloud(sb, shadow_desired((fx, 1, 1), (mb, 1, 1)))
    gw = start_gateway(sb)
    cloud.wait_telemetry(fx, 2, 30)
    cloud.wait_telemetry(mb, 2, 30)
    for plc in (fx, mb):  # starts a writer thread per PLC
        cloud.shadow.publish(plc.write_topic, json.dumps({"values": {"tag.1": "42"}}), qos=1)
    wait_for(lambda: any(r.get("kind") == "write" for r in plc_log(sb, "fxs")), 15,
             "the ferrox write")
    wait_for(lambda: any(r.get("op") == "set" for r in plc_log(sb, "mb")), 15, "the Modbus write")
    cloud.wait_telemetry(mb, 4, 30)
    pid = wait_for(gw.command_pid, 10, "the gateway's PID")
    stacks = wait_for(lambda: (lambda s: s if s and len(s) >= 5 else None)(thread_stacks(pid)),
                      10, "two pollers, the MQTT thread and two writers",
                      lambda: thread_stacks(pid))
    for tid, (size_kb, used_kb) in stacks.items():
        assert size_kb <= SIZED_STACK_KB, "thread %s runs on a %d kB stack" % (tid, size_kb)
        assert used_kb * MARGIN <= size_kb, \
            "thread %s used %d kB of its %d kB stack: %r" % (tid, used_kb, size_kb, stacks)
    assert thread_names(pid) == sorted(["ferrox_master", "stop", "status", "cloud", "poll 0",
                                        "poll 1", "write 0", "write 1"])
