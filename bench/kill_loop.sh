#!/bin/bash
# Thirty kill -9 of the cloud link at random moments of broker outages of 5-60 s, with the
# flash spool: prints the figures (payloads made, lost, repeated) of the run. About 15 min.
#     bash bench/kill_loop.sh
# As root, after the build; FERROX_BIN_DIR names the build's bin dir (default build/bin).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
export FERROX_BIN_DIR="${FERROX_BIN_DIR:-$repo/build/bin}"
cd "$repo"
FERROX_BENCH_KILL_LOOP=1 exec /usr/bin/python3 -m pytest -p no:cacheprovider -q -s \
    --timeout=2400 \
    "tests/system/cloud/test_spool.py::test_thirty_kills_over_outages_of_up_to_a_minute_lose_nothing"
