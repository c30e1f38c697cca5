#!/usr/bin/env bash
# Little-endian MIPS: the three programs and every unit test, built with Debian's cross
# compiler against Debian's mipsel libmosquitto and json-c (a private sysroot, see
# scripts/cross-sysroot.sh); prints the stripped program sizes and runs the unit tests under
# qemu-mipsel. The system test tests/system/cross runs this build's ferrox_master.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${CROSS_JOBS:-$(nproc)}
BUILD=${MIPSEL_BUILD_DIR:-build-mipsel}
SYSROOT_TOP=${MIPSEL_SYSROOT_DIR:-$PWD/build-mipsel-sysroot}
PROGRAMS=(ferrox_master portwatch clockfeed)
# A death test in the thread-safe style runs its binary again through execve, which the
# host kernel cannot do for a MIPS file without a binfmt registration (a host change).
HOST_ONLY='^Loader\.FatalFailuresEndWithStatusOneAndOnlyTheirVisibleMessage$'

MIPSEL_SYSROOT_DIR=$SYSROOT_TOP scripts/cross-sysroot.sh
# The mipsel preset (toolchain, warnings as errors) in the chosen folder; the preset takes
# the sysroot from FERROX_MIPSEL_SYSROOT.
FERROX_MIPSEL_SYSROOT="$SYSROOT_TOP/root" cmake --preset mipsel -B "$BUILD" \
    -DCMAKE_BUILD_TYPE="${CROSS_BUILD_TYPE:-MinSizeRel}" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

mkdir -p "$BUILD/stripped"
echo "stripped mipsel programs:"
for p in "${PROGRAMS[@]}"; do
    mipsel-linux-gnu-readelf -h "$BUILD/bin/$p" | grep -q 'little endian' ||
        { echo "$p is not a little-endian MIPS binary"; exit 1; }
    mipsel-linux-gnu-strip -o "$BUILD/stripped/$p" "$BUILD/bin/$p"
    printf '  %-14s %9d bytes\n' "$p" "$(stat -c %s "$BUILD/stripped/$p")"
done

ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" -E "$HOST_ONLY"
