"""The ferrox PLC simulator is the peer of every ferrox system test: it must answer exactly
the frames a PLC takes, with the reply layout the gateway decodes, and refuse any request
with a wrong fixed byte (such requests are logged as garbage and get no reply)."""

import json
import os
import select
import struct
import subprocess
import sys
import time
import tty

import pytest

from testbed import ferrox_plc as sim

# A serial read request for an MI operand at address 100, byte for byte.
MI_READ_100 = bytes.fromhex(
    "2F5F4F504C4300FE010000004D00000000000100 0600F1FC 0100 03FF6400 99FE5C".replace(" ", ""))
# A serial short write of the MI value 1000 to address 100.
MI_WRITE_1000 = bytes.fromhex(
    "2F5F4F504C4300FE0100000050000000000001000A00EAFC000001000301 6400E803ACFE5C"
    .replace(" ", ""))


def patched(frame, at, value):
    """The frame with one byte replaced and both checksums made right again, so only the
    fixed byte itself is wrong."""
    f = bytearray(frame)
    f[at] = value
    n = f[20] | f[21] << 8
    f[22:24] = sim.checksum(f[:22])
    f[24 + n:26 + n] = sim.checksum(f[24:24 + n])
    return bytes(f)


def test_documented_frames_are_built_exactly():
    assert sim.checksum(b"abc") == b"\xda\xfe"
    assert sim.make_frame(sim.CMD_READ, MI_READ_100[24:30]) == MI_READ_100
    assert sim.make_frame(sim.CMD_WRITE, MI_WRITE_1000[24:34]) == MI_WRITE_1000
    assert sim.tcp_wrap(MI_READ_100)[:6] == bytes.fromhex("010066002100")
    assert sim.tcp_wrap(MI_WRITE_1000)[:6] == bytes.fromhex("010066002500")


@pytest.mark.parametrize("op,value,data", [
    ("MB", 1, "03"), ("MB", 0, "02"), ("MI", -1000, "18fc"), ("ML", -1, "ffffffff"),
    ("DW", 4294967295, "ffffffff"), ("MF", 1.0, "803f0000"), ("MF", 1.5, "c03f0000"),
])
def test_value_bytes_as_the_gateway_decodes_them(op, value, data):
    assert sim.encode_value(op, value).hex() == data
    type_code = {v: k for k, v in sim.OPERANDS.items()}[op]
    assert sim.decode_write(type_code, bytes.fromhex(data).ljust(4, b"\0")) == value


@pytest.mark.parametrize("frame,why", [
    (MI_READ_100, None),
    (MI_WRITE_1000, None),
    (patched(MI_READ_100, 7, 0xFF), "header bytes 0-11"),
    (patched(MI_READ_100, 13, 0x01), "header bytes 13-17"),
    (patched(MI_READ_100, 18, 0x00), "header bytes 18-19"),
    (patched(MI_READ_100, 12, 0x50), "command 0x50 with a 6-byte data block"),
    (patched(MI_READ_100, 24, 0x00), "read block"),
    (patched(MI_READ_100, 27, 0x00), "read block"),
    (MI_READ_100[:-1] + b"\x00", "footer 0x00"),
    (patched(MI_WRITE_1000, 25, 0x01), "write block"),
    (patched(MI_WRITE_1000, 29, 0x00), "write block"),
    (patched(MI_WRITE_1000, 28, 5), "type 5 in a 10-byte write block"),
])
def test_requests_with_a_wrong_fixed_byte_are_refused(tmp_path, frame, why):
    assert sim.frame_is_sound(frame)
    log = tmp_path / "plc.log"
    plc = sim.Plc(None, str(log))
    reply, _ = plc.answer(frame)
    recs = [json.loads(line) for line in log.read_text().splitlines()]
    if why is None:
        assert reply is not None and sim.frame_is_sound(reply)
        assert recs[0]["kind"] in ("read", "write") and recs[0]["addr"] == 100
    else:
        assert reply is None
        assert recs[0]["kind"] == "garbage" and recs[0]["why"].startswith(why), recs


def test_read_reply_lengths_and_value_offset():
    plc = sim.Plc(None, None)
    plc.state["values"] = {"MI:100": -1000, "MB:5": 1, "MF:7": 12.5}
    sizes = {}
    for type_code, addr in ((3, 100), (1, 5), (7, 7)):
        block = bytes((1, 0, type_code, 0xFF)) + struct.pack("<H", addr)
        reply, _ = plc.answer(sim.make_frame(sim.CMD_READ, block))
        sizes[type_code] = (len(reply), reply[24:24 + (len(reply) - 27)].hex())
    # The serial reader expects 29 bytes for MI, 28 for MB, 31 for the 32-bit types.
    assert sizes == {3: (29, "18fc"), 1: (28, "03"), 7: (31, "48410000")}


def test_own_pty_line_answers_at_the_wire_deadline_and_survives_a_reopen(tmp_path):
    """--own-pty --wire-delay: each reply arrives no earlier than the wire time of request
    and reply plus the turnaround (less at most the pty hand-over the simulator takes off),
    and the line still answers after the client closed and opened it again."""
    link = str(tmp_path / "rs232")
    due = (len(MI_READ_100) + 29) * 10 / 115200 + 0.002
    proc = subprocess.Popen([sys.executable, sim.__file__, "--serial", link, "--own-pty",
                             "--wire-delay", "115200", "--turnaround-ms", "2"],
                            stdout=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(link):
            assert time.monotonic() < deadline and proc.poll() is None, "no pty link made"
            time.sleep(0.01)
        for opening in range(2):
            fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd)
            times = []
            for _ in range(10):
                start = time.monotonic()
                os.write(fd, MI_READ_100)
                got = b""
                while len(got) < 29 and time.monotonic() - start < 2:
                    if select.select([fd], [], [], 0.5)[0]:
                        got += os.read(fd, 64)
                times.append(time.monotonic() - start)
                assert sim.frame_is_sound(got) and len(got) == 29, (opening, got.hex())
                time.sleep(0.005)
            os.close(fd)
            assert min(times) >= due - sim.PTY_HOP_LIMIT_S, (opening, min(times), due)
            # Late only by the machine's scheduling (tens of ms of slack for a loaded 2-core
            # runner), not by a sleep of its own: the bench measures how close it keeps.
            assert sorted(times)[len(times) // 2] < due + 0.025, (opening, times, due)
    finally:
        proc.terminate()
        proc.wait(timeout=5)
