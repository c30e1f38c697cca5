"""The spool on flash against the cloud harness: only a directory and files of our own user
are used (planted links, a directory of another user or open to the group, a forged file
all refused, no file outside touched); one file per serial number; a damaged record costs
itself only; and kills at random moments during outages lose nothing, repeating only what
the broker had not confirmed."""

import os
import random
import struct
import time
import zlib

import pytest

from conftest import DEVICE, plc

SPOOL = "/tmp/spool"
NOBODY = 65534
MAX_IN_FLIGHT = 10  # telemetry messages unconfirmed at once


def topic(serial):
    return f"v1/device/{DEVICE}/asset/{serial}/tag"


def record(payload):
    data = payload.encode() if isinstance(payload, str) else payload
    return struct.pack("<II", len(data), zlib.crc32(data)) + data


def header(serial, mark=None):
    ident = struct.pack("<I", len(serial.encode())) + serial.encode()
    size = 4 + 4 + 12 + len(ident) + 4
    m = struct.pack("<Q", size if mark is None else mark)
    return (b"FXSP" + struct.pack("<I", 2) + m + struct.pack("<I", zlib.crc32(m)) + ident +
            struct.pack("<I", zlib.crc32(ident)))


def spool_file(serial, payloads, mark=None):
    return header(serial, mark) + b"".join(record(p) for p in payloads)


def file_name(serial):
    return "".join(c if c.isascii() and (c.isalnum() or c == "-") else "%%%02X" % ord(c)
                   for c in serial) + ".spool"


def arrived(shadow, serial="S1"):
    return [m.payload for m in shadow.messages(topic(serial))]


def wait_arrived(shadow, payloads, timeout, serial="S1"):
    deadline = time.monotonic() + timeout
    while not set(payloads) <= set(arrived(shadow, serial)):
        assert time.monotonic() < deadline, ("missing", set(payloads) - set(arrived(shadow,
                                                                                   serial)))
        time.sleep(0.2)


def spool_logs(sb, start=0):
    return [r.msg for r in sb.syslog()[start:] if "FERROX: spool" in r.msg]


def outage_then_restart(cloud, h, plcs, payloads, spooled, link):
    """Broker down, payloads sent (plc index, payload), wait until `spooled` says they are on
    flash, kill -9, a new harness, broker back; returns the new harness."""
    cloud.broker.stop()
    for i, p in payloads:
        h.send(i, p)
    h.wait_until(spooled, 5, "payloads on flash")
    h.proc.kill()
    h.proc.wait(5)
    h2 = cloud.harness(plcs, **link)
    cloud.broker.start()
    assert h2.wait_shadow()
    return h2


# ---- Only what is ours ----

def plant_link(sb, name, target):
    sb.symlink(target, f"{SPOOL}/{name}")
    os.lchown(sb.host_path(SPOOL) + "/" + name, NOBODY, NOBODY)


def own_dir(sb, mode=0o700, uid=0):
    sb.mkdir(SPOOL)
    os.chown(sb.host_path(SPOOL), uid, uid)
    os.chmod(sb.host_path(SPOOL), mode)


ATTACKS = {
    # name: (setup, the message it must bring, whether the spool still works)
    "link as the file": (lambda sb: (own_dir(sb), plant_link(sb, "SN-A.spool", "/etc/victim1")),
                         "FERROX: spool %s/SN-A.spool ignored (a symbolic link)" % SPOOL, True),
    # A file over spool_kb is rewritten through its ".new".
    "link as its .new": (lambda sb: (own_dir(sb),
                                     plant_link(sb, "SN-A.spool.new", "/etc/victim2")),
                         None, True),
    "forged file of another user": (
        lambda sb: (own_dir(sb), sb.write(f"{SPOOL}/SN-A.spool",
                                          spool_file("SN-A", ['{"forged":1}']), mode=0o600),
                    os.chown(sb.host_path(f"{SPOOL}/SN-A.spool"), NOBODY, NOBODY)),
        "FERROX: spool %s/SN-A.spool ignored (owned by another user)" % SPOOL, True),
    "forged file of the first format": (
        lambda sb: (own_dir(sb), sb.write(f"{SPOOL}/SN-A.spool", record('{"forged":1}'),
                                          mode=0o600),
                    os.chown(sb.host_path(f"{SPOOL}/SN-A.spool"), NOBODY, NOBODY)),
        "FERROX: spool %s/SN-A.spool ignored (owned by another user)" % SPOOL, True),
    "directory of another user": (
        lambda sb: own_dir(sb, uid=NOBODY),
        "FERROX: spool directory %s refused (owned by another user), no spool this run" % SPOOL,
        False),
    "directory open to the group": (
        lambda sb: own_dir(sb, mode=0o770),
        "FERROX: spool directory %s refused (writable by group or others), no spool this run"
        % SPOOL, False),
    "directory a link": (
        lambda sb: (sb.mkdir("/tmp/elsewhere", 0o700), sb.symlink("/tmp/elsewhere", SPOOL)),
        "FERROX: spool directory %s refused (a symbolic link), no spool this run" % SPOOL, False),
    "the file a directory": (
        lambda sb: (own_dir(sb), sb.mkdir(f"{SPOOL}/SN-A.spool")),
        "FERROX: spool %s/SN-A.spool ignored (a directory)" % SPOOL, False),
}


@pytest.mark.parametrize("attack", list(ATTACKS))
def test_a_spool_of_another_user_or_through_a_link_is_refused(cloud, attack):
    sb = cloud.sb
    setup, message, works = ATTACKS[attack]
    victims = {"/etc/victim1": b"root's file one\n" + record('{"planted":1}'),
               "/etc/victim2": b"root's file two\n"}
    for path, data in victims.items():
        sb.write(path, data, mode=0o644)
    setup(sb)
    shadow = cloud.start_shadow(record=[topic("SN-A")])
    link = {"spool_dir": SPOOL, "spool_kb": 1}
    h = cloud.harness([plc("SN-A")], **link)
    assert h.wait_shadow()
    h.send(0, "live")
    wait_arrived(shadow, ["live"], 10, "SN-A")
    if message:
        assert message in spool_logs(sb)
    path = f"{SPOOL}/SN-A.spool"
    if works:
        # An outage: the payloads go to a file of our own in place of what was planted.
        # Two payloads of 600 bytes: the second one's append makes the file too long, and it
        # is rewritten with the newer one only.
        o1, o2 = "o1" + "x" * 600, "o2" + "x" * 600
        h.send(0, "live2")  # (the link up: never spooled)
        wait_arrived(shadow, ["live2"], 10, "SN-A")
        cloud.broker.stop()
        h.send(0, o1)
        h.wait_until(lambda: sb.exists(path) and not sb.is_symlink(path) and
                     o1.encode() in sb.read_bytes(path), 5, "o1 on flash")
        h = outage_then_restart(
            cloud, h, [plc("SN-A")], [(0, o2)],
            lambda: o2.encode() in sb.read_bytes(path) and o1.encode() not in sb.read_bytes(path),
            link)
        wait_arrived(shadow, [o2], 20, "SN-A")
        st = os.lstat(sb.host_path(SPOOL) + "/SN-A.spool")
        assert st.st_uid == 0 and st.st_mode & 0o777 == 0o600
    else:
        cloud.broker.stop()
        h.send(0, "kept in memory")
        time.sleep(1.5)
    # Nothing planted was published, no file outside the spool was touched.
    got = arrived(shadow, "SN-A")
    assert not [p for p in got if "forged" in p or "planted" in p], got
    for p, data in victims.items():
        assert sb.read_bytes(p) == data, p
        assert not sb.is_symlink(p)
    if attack.startswith("directory"):
        assert not [n for n in os.listdir(sb.host_path(SPOOL)) if n.startswith("SN-A")]
    if attack == "the file a directory":
        assert "FERROX: spool %s cannot be written (Is a directory), payloads stay in memory " \
               "only" % path in spool_logs(sb)


# ---- One file per serial number ----

def test_two_serial_numbers_that_shared_a_file_keep_their_own(cloud):
    sb = cloud.sb
    # Both serial numbers gave "SN_1.spool" in the first format: such a file is left alone.
    own_dir(sb)
    earlier = record('{"whose":"?"}')
    sb.write(f"{SPOOL}/SN_1.spool", earlier, mode=0o600)
    plcs = [plc("SN 1"), plc("SN_1")]
    shadow = cloud.start_shadow(record=[topic("SN 1"), topic("SN_1")])
    link = {"spool_dir": SPOOL}
    h = cloud.harness(plcs, **link)
    assert h.wait_shadow()
    assert ("FERROX: spool %s/SN_1.spool of the earlier format may hold several PLCs' payloads, "
            "left alone" % SPOOL) in spool_logs(sb)
    a, b = ["a%d" % i for i in range(3)], ["b%d" % i for i in range(3)]
    files = {"SN 1": f"{SPOOL}/SN%201.spool", "SN_1": f"{SPOOL}/SN%5F1.spool"}
    h = outage_then_restart(
        cloud, h, plcs, [(0, p) for p in a] + [(1, p) for p in b],
        lambda: all(sb.exists(f) and sb.read_bytes(f).startswith(header(s)) and
                    (b"a2" if s == "SN 1" else b"b2") in sb.read_bytes(f)
                    for s, f in files.items()), link)
    wait_arrived(shadow, a, 20, "SN 1")
    wait_arrived(shadow, b, 20, "SN_1")
    time.sleep(1)
    assert arrived(shadow, "SN 1") == a
    assert arrived(shadow, "SN_1") == b
    assert sb.read_bytes(f"{SPOOL}/SN_1.spool") == earlier


def test_a_file_naming_another_serial_is_not_read_and_an_earlier_one_is_moved(cloud):
    sb = cloud.sb
    own_dir(sb)
    # Renamed by hand from another PLC's file: its header gives it away.
    sb.write(f"{SPOOL}/SN-A.spool", spool_file("SN-B", ['{"of":"B"}']), mode=0o600)
    # The first format under the name only "a.b" gave: read, then kept in this format.
    sb.write(f"{SPOOL}/a.b.spool", record('{"old":1}') + record('{"old":2}'), mode=0o600)
    shadow = cloud.start_shadow(record=[topic("SN-A"), topic("a.b")])
    h = cloud.harness([plc("SN-A"), plc("a.b")], spool_dir=SPOOL)
    assert h.wait_shadow()
    wait_arrived(shadow, ['{"old":1}', '{"old":2}'], 15, "a.b")
    h.send(0, "live")
    wait_arrived(shadow, ["live"], 10, "SN-A")
    logs = spool_logs(sb)
    assert ("FERROX: spool %s/SN-A.spool: its header names another serial number, not read"
            % SPOOL) in logs
    assert ("FERROX: spool %s/a.b.spool of the earlier format moved to %s/a%%2Eb.spool"
            % (SPOOL, SPOOL)) in logs
    assert arrived(shadow, "SN-A") == ["live"]
    assert not sb.exists(f"{SPOOL}/a.b.spool")
    assert sb.read_bytes(f"{SPOOL}/SN-A.spool.bad") == spool_file("SN-B", ['{"of":"B"}'])


# ---- A damaged record ----

# The last one longer than the damaged one: a run of damage in the middle is not a tail.
FIVE = ['{"ts":"%d"}' % i for i in range(1, 5)] + ['{"ts":"5","pad":"%s"}' % ("x" * 40)]


def flip_byte(r):
    return r[:-2] + bytes([r[-2] ^ 0x20]) + r[-1:]


def bogus_length(r):
    return struct.pack("<I", 0x00300000) + r[4:]


@pytest.mark.parametrize("damage", [flip_byte, bogus_length], ids=["byte flipped",
                                                                    "bogus length"])
@pytest.mark.parametrize("fmt", ["current", "first"])
def test_a_damaged_record_costs_only_itself(cloud, damage, fmt):
    sb = cloud.sb
    own_dir(sb)
    recs = [record(p) for p in FIVE]
    recs[2] = damage(recs[2])
    data = (header("S1") if fmt == "current" else b"") + b"".join(recs)
    sb.write(f"{SPOOL}/S1.spool", data, mode=0o600)
    shadow = cloud.start_shadow(record=[topic("S1")])
    h = cloud.harness([plc("S1")], spool_dir=SPOOL)
    assert h.wait_shadow()
    kept = FIVE[:2] + FIVE[3:]
    wait_arrived(shadow, kept, 15)
    h.send(0, "live")
    wait_arrived(shadow, ["live"], 10)
    assert arrived(shadow) == kept + ["live"]
    logs = spool_logs(sb)
    assert ("FERROX: spool %s/S1.spool: %d damaged bytes skipped (1 runs), the records after "
            "them kept" % (SPOOL, len(recs[2]))) in logs, logs
    assert ("FERROX: spool %s/S1.spool: the damaged file is kept as %s/S1.spool.bad"
            % (SPOOL, SPOOL)) in logs
    assert "FERROX: spool %s/S1.spool: 4 payloads read back, sent first" % SPOOL in logs
    assert sb.read_bytes(f"{SPOOL}/S1.spool.bad") == data
    h.wait_until(lambda: sb.read_bytes(f"{SPOOL}/S1.spool") == b"", 5, "spool emptied")


# ---- What the broker confirmed is not sent again ----

def test_a_kill_while_the_spool_is_sent_again_repeats_only_what_was_in_flight(cloud):
    sb = cloud.sb
    shadow = cloud.start_shadow(record=[topic("S1")])
    link = {"spool_dir": SPOOL}
    h = cloud.harness([plc("S1")], **link)
    assert h.wait_shadow()
    cloud.broker.stop()
    made = ['{"pump":%d}' % k for k in range(300)]
    h.command("pump 0 1 300")
    h.wait_until(lambda: len(h.store(0)) == 300 and
                 made[-1].encode() in sb.read_bytes(f"{SPOOL}/S1.spool"), 10, "all spooled")
    h.proc.kill()
    h.proc.wait(5)
    h = cloud.harness([plc("S1")], **link)
    cloud.broker.start()
    assert h.wait_shadow()
    # Sent again at 50 a second: the kill comes a third of the way through.
    h.wait_until(lambda: len(arrived(shadow)) >= 100, 20, "100 sent again")
    unconfirmed = set(h.store(0))
    h.proc.kill()
    h.proc.wait(5)
    confirmed_before = len(made) - len(unconfirmed)
    mark = len(sb.syslog())
    h = cloud.harness([plc("S1")], **link)
    assert h.wait_shadow()
    wait_arrived(shadow, made, 30)
    h.wait_store_empty(0, 10)
    got = arrived(shadow)
    repeats = len(got) - len(set(got))
    read_back = [int(m.split(": ")[2].split()[0]) for m in spool_logs(sb, mark)
                 if m.endswith("payloads read back, sent first")]
    print("re-send kill: confirmed before the kill %d, read back %s, repeated %d"
          % (confirmed_before, read_back, repeats))
    # The mark kept what the broker had confirmed from being read back, give or take the
    # confirmations of the last pass.
    assert len(read_back) == 1 and read_back[0] <= len(unconfirmed) + MAX_IN_FLIGHT, read_back
    assert {p for p in got if got.count(p) > 1} <= unconfirmed
    assert repeats <= MAX_IN_FLIGHT


# ---- Kills at random moments ----

def kill_loop(cloud, cycles, outage_s, seed):
    """Cycles of: link up, the broker stopped for a random outage with a kill -9 and restart
    at a random moment in it, the broker back, and every other cycle a second kill 0.2-2 s
    after the reconnect, while the spool is being sent again. A payload every 0.1 s
    throughout, made by the test in the gaps between kills. Returns the figures."""
    sb = cloud.sb
    rng = random.Random(seed)
    shadow = cloud.start_shadow(record=[topic("S1")])
    link = {"spool_dir": SPOOL, "reconnect_max_s": 2}
    state = {"h": cloud.harness([plc("S1")], **link), "n": 0}
    assert state["h"].wait_shadow()
    made, unconfirmed = [], set()
    kills = stops = 0

    def send_for(seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            p = '{"k":%d}' % state["n"]
            state["n"] += 1
            state["h"].send(0, p)
            made.append(p)
            time.sleep(0.1)
        # The hand-over from the sender to the network thread is the one step a payload is
        # in memory alone: a kill comes at least this long after the last one.
        time.sleep(0.05)

    def kill_and_restart():
        nonlocal kills
        unconfirmed.update(state["h"].store(0))  # what the broker had not confirmed
        state["h"].proc.kill()
        state["h"].proc.wait(5)
        kills += 1
        state["h"] = cloud.harness([plc("S1")], **link)

    outages = []
    for cycle in range(cycles):
        send_for(rng.uniform(0.5, 2.0))
        unconfirmed.update(state["h"].store(0))
        cloud.broker.stop()
        stops += 1
        outage = rng.uniform(*outage_s)
        outages.append(round(outage, 1))
        kill_at = rng.uniform(0.2, outage - 0.3)
        send_for(kill_at)
        kill_and_restart()
        send_for(outage - kill_at)
        cloud.broker.start()
        assert state["h"].wait_shadow()
        if cycle % 2 == 1:
            send_for(rng.uniform(0.2, 2.0))
            kill_and_restart()
            assert state["h"].wait_shadow()
    send_for(1.0)
    # What the outages left on flash drains at the broker's pace: a long run needs longer.
    wait_arrived(shadow, made, max(60, len(made) / 40))
    state["h"].wait_store_empty(0, 30)
    got = arrived(shadow)
    lost = [p for p in made if p not in got]
    dups = [p for p in set(got) if got.count(p) > 1]
    figures = dict(seed=seed, kills=kills, outages=outages, made=len(made), lost=len(lost),
                   duplicates=sum(got.count(p) - 1 for p in dups))
    print("kill loop:", figures)
    assert not lost, figures
    # A payload repeats only when the broker had not confirmed it when the kill or the
    # outage came, and at most those in flight then.
    assert set(dups) <= unconfirmed, (set(dups) - unconfirmed, figures)
    assert figures["duplicates"] <= MAX_IN_FLIGHT * (kills + stops), figures
    # One PLC's payloads in the order made (a repeat aside).
    first = []
    for p in got:
        if p not in first:
            first.append(p)
    assert first == made, figures
    return figures


def test_kills_during_short_outages_lose_nothing(cloud):
    kill_loop(cloud, cycles=2, outage_s=(5, 7), seed=int(time.time()))


@pytest.mark.slow(seconds=300)
def test_kills_at_random_moments_of_outages_lose_nothing(cloud):
    kill_loop(cloud, cycles=10, outage_s=(5, 30), seed=int(time.time()))


# Thirty kills over outages of up to a minute: about a quarter of an hour, so a bench run
# (bench/kill_loop.sh) rather than a test of the test command.
@pytest.mark.skipif(not os.environ.get("FERROX_BENCH_KILL_LOOP"),
                    reason="a bench run: bash bench/kill_loop.sh")
def test_thirty_kills_over_outages_of_up_to_a_minute_lose_nothing(cloud):
    figures = kill_loop(cloud, cycles=20, outage_s=(5, 60), seed=int(time.time()))
    assert figures["kills"] == 30, figures
