#!/bin/bash
# Batches (batch_s 20, zstd) across a 10-minute outage and 20 kill -9 of the gateway: every
# cycle the PLC simulator answered against the cycles that reached the broker (see
# bench/batch_kill.py). About 25 minutes; --quick: about 5.
#     bash bench/batch_kill.sh [--quick] [--seed N]
# As root, after the build; FERROX_BIN_DIR names the build's bin dir (default build/bin).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
export FERROX_BIN_DIR="${FERROX_BIN_DIR:-$repo/build/bin}"
if [ ! -x "$FERROX_BIN_DIR/ferrox_master" ]; then
    echo "batch_kill: no $FERROX_BIN_DIR/ferrox_master: build first" >&2
    exit 2
fi
exec /usr/bin/python3 "$repo/bench/batch_kill.py" "$@"
