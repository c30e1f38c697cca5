#!/usr/bin/env bash
# Big-endian check: cross-builds the protocol codecs and their pure tests for MIPS (static)
# and runs them under qemu-mips. The libmodbus and pty tests are host-only.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${MIPS_BUILD_DIR:-build-mips}
cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mips-linux-gnu.cmake" \
    -DFERROX_CODECS_ONLY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target ferrox_codec_test modbus_codec_test
# The binaries must really be big-endian MIPS, or this check proves nothing.
for t in ferrox_codec_test modbus_codec_test; do
    mips-linux-gnu-readelf -h "$BUILD/tests/$t" | grep -q 'big endian' ||
        { echo "$t is not a big-endian MIPS binary"; exit 1; }
done
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"
