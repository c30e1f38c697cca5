#!/usr/bin/env bash
# The gateway against a simulated plant on this machine: installs what it needs, builds
# ferrox_master and runs it in a router sandbox with a TLS broker and shadow emulator, fake
# modem/GPS daemons, a ferrox TCP PLC, a Modbus TCP PLC and a ferrox PLC on an RS485 pty line,
# printing the telemetry that reaches the broker for DEMO_SECONDS (default 60). Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
    echo "demo.sh: run as root (the router sandbox uses mount, network and PID namespaces)" >&2
    exit 1
fi
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target ferrox_master
FERROX_BIN_DIR="$PWD/build/bin" exec /usr/bin/python3 testbed/demo/run.py \
    --seconds "${DEMO_SECONDS:-60}"
