#!/usr/bin/env bash
# The gateway against a whole simulated plant on this machine: installs what it needs, builds
# ferrox_master and runs it in a router sandbox with a TLS broker and shadow emulator, fake
# modem/GPS daemons and one PLC of each kind (ferrox TCP, Modbus TCP, ferrox serial on the
# RS485 line, Modbus RTU on the RS232 line), showing telemetry, the gateway's log, a shadow
# delta and a cloud tag write as they happen. Runs until Ctrl-C, or for --duration SECONDS
# (DEMO_SECONDS as a fallback). Run as root.
#     bash scripts/demo.sh [--duration SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
    echo "demo.sh: run as root (the router sandbox uses mount, network and PID namespaces)" >&2
    exit 1
fi
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target ferrox_master
FERROX_BIN_DIR="$PWD/build/bin" exec /usr/bin/python3 testbed/demo/run.py "$@"
