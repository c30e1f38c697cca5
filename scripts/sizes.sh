#!/usr/bin/env bash
# The stripped sizes of the three programs for the router's little-endian MIPS, built the way
# the OpenWrt SDK builds the package (Release, its own flags only -DNDEBUG, the SDK's
# mipsel_24kc CFLAGS/CXXFLAGS and hardening LDFLAGS), without the tests. Prints each size
# beside the size before the size work; fails only when ferrox_master misses its bound.
#     scripts/sizes.sh [BUILD_DIR]     (default build-mipsel-size; reused when configured)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-mipsel-size}
SYSROOT_TOP=${MIPSEL_SYSROOT_DIR:-$PWD/build-mipsel-sysroot}
JOBS=${CROSS_JOBS:-$(nproc)}
BOUND=$((200 * 1024))  # ferrox_master, stripped
# The stripped sizes of the MinSizeRel mipsel build before the size work, for comparison.
declare -A BEFORE=([ferrox_master]=253828 [portwatch]=173264 [clockfeed]=145072)

TARGET="-Os -pipe -mno-branch-likely -mips32r2 -mtune=24kc -fno-caller-saves -fno-plt"
HARDENING="-Wformat -Werror=format-security -fstack-protector -D_FORTIFY_SOURCE=1"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    MIPSEL_SYSROOT_DIR=$SYSROOT_TOP scripts/cross-sysroot.sh >/dev/null
    CFLAGS="$TARGET $HARDENING" CXXFLAGS="$TARGET $HARDENING" LDFLAGS="-Wl,-z,now -Wl,-z,relro" \
        cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mipsel-linux-gnu.cmake" \
        -DFERROX_MIPSEL_SYSROOT="$SYSROOT_TOP/root" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
        -DFERROX_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" --target ferrox_master portwatch clockfeed >/dev/null

mkdir -p "$BUILD/stripped"
status=0
echo "stripped mipsel programs, SDK-style Release build ($BUILD):"
for p in ferrox_master portwatch clockfeed; do
    mipsel-linux-gnu-strip -o "$BUILD/stripped/$p" "$BUILD/bin/$p"
    size=$(stat -c %s "$BUILD/stripped/$p")
    note=""
    if [ "$p" = ferrox_master ] && [ "$size" -gt "$BOUND" ]; then
        note="  over the bound of $BOUND bytes"
        status=1
    fi
    printf '  %-14s %9d bytes (before: %d)%s\n' "$p" "$size" "${BEFORE[$p]}" "$note"
done
exit "$status"
