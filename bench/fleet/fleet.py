#!/usr/bin/python3
"""The fleet run: N real ferrox_master processes through one relay to one TLS broker, an
outage as a clean cut or a half-open link, figures of the reconnect storm, the telemetry
lost and repeated, memory. Not part of the test command (see bench/README.md).

    bench/fleet/fleet.py [--routers 100] [--outage 60,600] [--modes cut,drop]
                         [--baseline BIN] [--only-baseline]

--baseline names an older ferrox_master (the fixed 1 to 1.25 s reconnect pause, QoS 0,
32-slot store) run the same way. As root, after the build (FERROX_BIN_DIR as for bench)."""

import argparse
import json
import os
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, REPO)

from testbed.fleet import run_fleet  # noqa: E402


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--routers", type=int, default=100)
    ap.add_argument("--outage", default="60,600")
    ap.add_argument("--modes", default="cut,drop")
    ap.add_argument("--baseline", help="an older ferrox_master binary for the baseline runs")
    ap.add_argument("--only-baseline", action="store_true")
    args = ap.parse_args(argv)
    if os.geteuid() != 0:
        sys.exit("fleet: the router sandbox needs root")
    policies = [] if args.only_baseline else [("new", None)]
    if args.baseline:
        policies.append(("old", args.baseline))
    for outage in [int(x) for x in args.outage.split(",")]:
        for mode in args.modes.split(","):
            for name, binary in policies:
                started = time.time()
                fig = run_fleet(args.routers, outage, mode, binary=binary)
                fig["policy"] = name
                fig["run_s"] = round(time.time() - started)
                print(json.dumps(fig), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
