#!/usr/bin/python3
"""Batches across a long outage and kills: nothing lost. Not a test of the test command.

    bash bench/batch_kill.sh            # about 25 minutes
    bash bench/batch_kill.sh --quick    # a smoke run of the same steps: 90 s outage, 6 kills

The link bench's plant (6 Modbus TCP PLCs x 64 tags of one `testbed/modbus_plc.py
--changing 64`), tag period 5 s, `batch_s` 20, `compress` zstd, `spool_dir` on the sandbox's
/tmp, `telemetry_qos` 1, `reconnect_max_s` 30; the gateway's link goes through
`testbed/relay.py` to the TLS broker, the cloud side (shadow emulator) on the broker directly,
recording every message. The run: 180 s up, the relay cutting the link for 600 s (every
connection closed, new ones closed at once), then 300 s up again; 20 kill -9 of the gateway
spread over the three parts (5, 10, 5; two of the last ones within seconds of the
reconnect, while the spool is being sent), each followed by a new gateway at once. A kill
falls at least 1 s after the last read the simulator answered (so no cycle is between the
reply and the gateway's store: that hand-over is memory only by design) and 1 s before the
next is due. Then the link stays up until every cycle has arrived or 300 s passed.

Counted: every cycle the simulator answered (a read starting at register 0, per unit)
until the end of the run, against the cycles that reached the cloud side, every batch
decompressed, keyed by serial and ts (the gateway's ts of a cycle is matched to the
simulator's time of its read within 1 s). Printed as one JSON line: answered, arrived,
lost (answered, no copy), duplicates (copies beyond the first; those whose bytes differ
apart), kills, and the run's times. Exit status 1 when a cycle is lost.
"""

import argparse
import json
import os
import random
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench import (LINK_PLCS, LINK_PORT, PY, REPO, TAGS, Msg,  # noqa: E402  (the link bench's plant)
                   Sandbox, batch_text, log, modbus_tags, modbus_tcp_plc,
                   start_daemons, start_gateway, start_link_cloud, wait_for, wait_port,
                   write_configuration)

PERIOD_S = 5
MATCH_S = 1.0       # a payload's ts against the simulator's time of the cycle's first read
QUIET_S = 1.0       # a kill at least this long after the last read and before the next


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args(argv)
    if os.geteuid() != 0:
        sys.exit("batch_kill: the router sandbox needs root")
    seed = args.seed if args.seed is not None else int(time.time())
    rng = random.Random(seed)
    before_s, outage_s, after_s = (40, 90, 60) if args.quick else (180, 600, 300)
    kills_in = (2, 2, 2) if args.quick else (5, 10, 5)
    plcs = [modbus_tcp_plc(i, modbus_tags(TAGS), port=LINK_PORT, modbus_device_id=i + 1)
            for i in range(LINK_PLCS)]
    serial_of = {i + 1: "SN-%d" % i for i in range(LINK_PLCS)}
    general = {"batch_s": 20, "compress": "zstd", "spool_dir": "/tmp/spool",
               "telemetry_qos": 1, "reconnect_max_s": 30}
    started = time.time()
    with Sandbox() as sb:
        write_configuration(sb, plcs, general=general)
        start_daemons(sb)
        sb.spawn([PY, os.path.join(REPO, "testbed", "modbus_plc.py"), "--tcp",
                  "127.0.0.1:%d" % LINK_PORT, "--changing", str(TAGS), "--change-fraction",
                  "0.1", "--seed", str(seed % 1000), "--log", "/tmp/plc.log"] +
                 sum((["--unit", str(u)] for u in serial_of), []))
        wait_port(sb, LINK_PORT)
        shadow, relay, topics = start_link_cloud(sb, plcs, PERIOD_S)
        gw = {"p": start_gateway(sb)}

        def telemetry():
            return [Msg(e["topic"], bytes.fromhex(e["hex"]), e["t"]) for e in list(shadow.events)
                    if e.get("event") == "message" and e["topic"] in topics]

        def reads():
            out = []
            for line in sb.read("/tmp/plc.log").splitlines():
                r = json.loads(line)
                if r.get("op") == "get" and r["table"] == "hr" and r["addr"] == 0:
                    out.append(r)
            return out

        wait_for(lambda: telemetry(), 120, "the first batch")
        kills = []

        def kill_now(part):
            # Between cycles: the last read QUIET_S ago or more, the next QUIET_S away or more.
            deadline = time.monotonic() + 3 * PERIOD_S
            while time.monotonic() < deadline:
                last = reads()[-1]["t"]
                since = time.time() - last
                if QUIET_S <= since <= PERIOD_S - QUIET_S:
                    break
                time.sleep(0.05)
            pid = wait_for(gw["p"].command_pid, 10, "the gateway's PID")
            os.kill(pid, signal.SIGKILL)
            gw["p"].wait(10)
            kills.append({"t": round(time.time() - started, 1), "part": part,
                          "since_read_s": round(time.time() - reads()[-1]["t"], 2)})
            gw["p"] = start_gateway(sb)

        def part(name, seconds, n, early=()):
            """seconds of the run with n kills at random moments (early: seconds from the
            part's start for the first ones)."""
            t0 = time.monotonic()
            moments = sorted(list(early) + [rng.uniform(2, seconds - 2)
                                            for _ in range(n - len(early))])
            for m in moments:
                time.sleep(max(0.0, t0 + m - time.monotonic()))
                kill_now(name)
                log("kill %d (%s) at %.0f s" % (len(kills), name, time.time() - started))
            time.sleep(max(0.0, t0 + seconds - time.monotonic()))

        log("batch_kill: seed %d, %d s up, %d s cut, %d s up" % (seed, before_s, outage_s,
                                                                 after_s))
        part("up", before_s, kills_in[0])
        cut_at = relay.set("cut")
        part("outage", outage_s, kills_in[1])
        pass_at = relay.set("pass")
        part("after", after_s, kills_in[2], early=(rng.uniform(3, 8), rng.uniform(12, 20)))
        end = time.time()
        answered = [r for r in reads() if r["t"] <= end]

        def matched():
            got = {}
            for m in telemetry():
                for c in json.loads(batch_text(m.raw))["cycles"] if m.topic.endswith(
                        "/batch") else [{"serial": m.topic.split("/")[-2],
                                         "payload": json.loads(m.raw)}]:
                    key = (c["serial"], int(c["payload"]["ts"]))
                    got.setdefault(key, []).append(json.dumps(c["payload"], sort_keys=True))
            lost = []
            for r in answered:
                serial = serial_of[r["unit"]]
                if not any(s == serial and abs(ts / 1000.0 - r["t"]) <= MATCH_S
                           for s, ts in got):
                    lost.append((serial, r["t"]))
            return got, lost

        deadline = time.monotonic() + 300
        while True:
            got, lost = matched()
            if not lost or time.monotonic() > deadline:
                break
            time.sleep(5)
        alive = gw["p"].poll() is None
        messages = [r.msg for r in sb.syslog() if "FERROX" in r.msg]
    dups = sum(len(v) - 1 for v in got.values())
    differ = sum(len(set(v)) > 1 for v in got.values())
    per_serial = {s: sum(1 for k in got if k[0] == s) for s in serial_of.values()}
    figures = {"seed": seed, "answered": len(answered), "arrived_distinct": len(got),
               "arrived_by_serial": per_serial, "lost": len(lost), "lost_cycles": lost[:20],
               "duplicates": dups, "duplicates_differing": differ, "kills": len(kills),
               "kill_moments": kills, "cut_s": round(cut_at - started, 1),
               "pass_s": round(pass_at - started, 1), "end_s": round(end - started, 1),
               "run_s": round(time.time() - started, 1), "gateway_alive_at_end": alive,
               "log_lines": len(messages),
               "spool_lines": [m for m in messages if "spool" in m.lower()][-10:]}
    print(json.dumps(figures))
    return 1 if lost else 0


if __name__ == "__main__":
    sys.exit(main())
