#!/usr/bin/env bash
# The router's CPUs. Big-endian MIPS: everything that needs neither libmosquitto nor json-c
# (the codecs, the pollers' exchanges, the platform libraries, clockfeed), static, with its
# unit tests under qemu-mips. Then little-endian MIPS: all three programs against Debian's
# mipsel libraries, with every unit test under qemu-mipsel (scripts/cross-mipsel.sh).
# Host only: the libmodbus peer test (no target build of libmodbus).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${CROSS_JOBS:-$(nproc)}
BUILD=${MIPS_BUILD_DIR:-build-mips}
# The mips preset (toolchain, FERROX_NO_CLOUD_LIBS, warnings as errors) in the chosen folder.
cmake --preset mips -B "$BUILD" -DCMAKE_BUILD_TYPE="${CROSS_BUILD_TYPE:-MinSizeRel}" >/dev/null
cmake --build "$BUILD" -j "$JOBS"
# The binaries must really be big-endian MIPS, or this check proves nothing.
for f in "$BUILD"/tests/* "$BUILD"/bin/*; do
    [ -x "$f" ] || continue
    mips-linux-gnu-readelf -h "$f" | grep -q 'big endian' ||
        { echo "$f is not a big-endian MIPS binary"; exit 1; }
done
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"

scripts/cross-mipsel.sh
scripts/sizes.sh
