#!/usr/bin/env bash
# The stripped sizes of the three programs for the router's little-endian MIPS, from the
# package's own build as the OpenWrt SDK makes it (scripts/sdk-build.sh mipsel: Release,
# its own flags only -DNDEBUG, the SDK's mipsel_24kc CFLAGS/CXXFLAGS and hardening LDFLAGS,
# no tests). The tree is the one the system tests' packaging checks use, so the test command
# builds it once. Prints each size beside the size before the size work; fails only when
# ferrox_master misses its bound.
#     scripts/sizes.sh [TOP]     (default build-sdk/mipsel: TOP/build, TOP/dest)
set -euo pipefail
cd "$(dirname "$0")/.."
TOP=${1:-build-sdk/mipsel}
JOBS=${CROSS_JOBS:-$(nproc)}
# ferrox_master, stripped: 200 KiB until the configuration check, the new value types, block
# reads, the hardened spool and the batches came (332,300 bytes with all of them).
BOUND=$((352 * 1024))
# The stripped sizes of the MinSizeRel mipsel build before the size work, for comparison.
declare -A BEFORE=([ferrox_master]=253828 [portwatch]=173264 [clockfeed]=145072)

if ! log=$(SDK_JOBS=$JOBS scripts/sdk-build.sh mipsel "$TOP/build" "$TOP/dest" 2>&1); then
    printf '%s\n' "$log" >&2
    echo "sizes.sh: the SDK-style build failed" >&2
    exit 1
fi

mkdir -p "$TOP/stripped"
status=0
echo "stripped mipsel programs, the SDK-style Release build of the package ($TOP):"
for p in ferrox_master portwatch clockfeed; do
    mipsel-linux-gnu-strip -o "$TOP/stripped/$p" "$TOP/dest/usr/sbin/$p"
    size=$(stat -c %s "$TOP/stripped/$p")
    note=""
    if [ "$p" = ferrox_master ] && [ "$size" -gt "$BOUND" ]; then
        note="  over the bound of $BOUND bytes"
        status=1
    fi
    printf '  %-14s %9d bytes (before: %d)%s\n' "$p" "$size" "${BEFORE[$p]}" "$note"
done
exit "$status"
