#!/bin/bash
# The performance figures of ferrox_master, side by side in one run (see bench/README.md).
#     bash bench/run.sh [--quick] [--only tcp,serial,footprint]
# As root, after the build; FERROX_BIN_DIR names the build's bin dir (default build/bin).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
export FERROX_BIN_DIR="${FERROX_BIN_DIR:-$repo/build/bin}"
if [ ! -x "$FERROX_BIN_DIR/ferrox_master" ]; then
    echo "bench: no $FERROX_BIN_DIR/ferrox_master: build first (scripts/test.sh or cmake)" >&2
    exit 2
fi
tools="$(dirname "$FERROX_BIN_DIR")/bench"
mkdir -p "$tools"
for prog in modbus_server modbus_client modbus_rtu_client modbus_block_client bare_client; do
    cc -O2 -Wall -Wextra -Werror $(pkg-config --cflags libmodbus) -o "$tools/$prog" \
        "$repo/bench/$prog.c" $(pkg-config --libs libmodbus)
done
exec /usr/bin/python3 "$repo/bench/bench.py" --tools "$tools" "$@"
