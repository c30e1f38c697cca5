#!/usr/bin/env bash
# The router's own C library: the three programs and every unit test for little-endian
# MIPS on musl, as OpenWrt links them, with the Zig toolchain's clang and libc++ against
# OpenSSL, json-c, libmosquitto, zlib and zstd built from Debian's sources
# (scripts/musl-sysroot.sh, cached outside the clone). Static binaries with OpenWrt's
# 128 kB default thread stack; checks what the binaries are, prints their stripped sizes
# beside the glibc SDK-style ones (scripts/sizes.sh) and the libraries' shared sizes, and
# runs the unit tests under qemu-mipsel. The system tests run this build's programs too
# (tests/system/cross; portwatch and clockfeed in scripts/test.sh's musl pass).
#     scripts/musl-mipsel.sh        (MUSL_BUILD_DIR, default build-musl; CROSS_JOBS)
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${CROSS_JOBS:-$(nproc)}
BUILD=${MUSL_BUILD_DIR:-build-musl}
PROGRAMS=(ferrox_master portwatch clockfeed)
STACK=131072  # OpenWrt's musl default thread stack, written into PT_GNU_STACK
GLIBC_SIZES=${GLIBC_SIZES_DIR:-build-sdk/mipsel/stripped}  # scripts/sizes.sh

paths=$(scripts/musl-sysroot.sh)
TOOLCHAIN=$(sed -n 's/^TOOLCHAIN=//p' <<<"$paths")
SYSROOT=$(sed -n 's/^SYSROOT=//p' <<<"$paths")
if ! [ -d "$TOOLCHAIN" ] || ! [ -d "$SYSROOT" ]; then
    echo "no musl toolchain or sysroot"
    exit 1
fi

# A build tree configured with another toolchain, sysroot or toolchain file cannot be
# switched over (CMake keeps the compiler, the libraries' paths and the flags the file set
# first): start it anew.
TOOLCHAIN_FILE=$PWD/cmake/mipsel-linux-musl.cmake
configured="$TOOLCHAIN $SYSROOT $(sha256sum "$TOOLCHAIN_FILE" | cut -c1-16)"
stamp=$BUILD/.musl-toolchain
if [ -f "$stamp" ] && [ "$(cat "$stamp")" != "$configured" ]; then
    rm -rf "$BUILD"
fi
cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN_FILE" \
    -DFERROX_MUSL_TOOLCHAIN="$TOOLCHAIN" -DFERROX_MUSL_SYSROOT="$SYSROOT" \
    -DCMAKE_BUILD_TYPE=Release -DFERROX_WERROR=ON >/dev/null
echo "$configured" >"$stamp"
cmake --build "$BUILD" -j "$JOBS"

# What the binaries must be, or the run proves nothing: little-endian MIPS, soft float,
# static (no loader, so no glibc by mistake), full RELRO and OpenWrt's thread stack.
check_binary() {  # file
    local f=$1 headers
    headers=$(mipsel-linux-gnu-readelf -hlA "$f")
    grep -q 'little endian' <<<"$headers" || { echo "$f: not little-endian MIPS"; return 1; }
    grep -q 'FP ABI: Soft float' <<<"$headers" || { echo "$f: not soft float"; return 1; }
    ! grep -q 'INTERP' <<<"$headers" || { echo "$f: not static"; return 1; }
    grep -q 'GNU_RELRO' <<<"$headers" || { echo "$f: no RELRO segment"; return 1; }
    local stack
    stack=$(awk '$1 == "GNU_STACK" { print $6 }' <<<"$headers")
    [ "$((stack))" -eq "$STACK" ] ||
        { echo "$f: default thread stack $stack, not $STACK"; return 1; }
}
for f in "$BUILD"/bin/* "$BUILD"/tests/*; do
    if [ -x "$f" ] && [ -f "$f" ]; then check_binary "$f"; fi
done

mkdir -p "$BUILD/stripped"
echo "stripped mipsel programs, musl static (libc++ and the libraries inside)"
echo "beside glibc dynamic (the SDK-style build of scripts/sizes.sh):"
printf '  %-14s %12s %12s\n' program musl glibc
for p in "${PROGRAMS[@]}"; do
    # .pdr: the MIPS assembler's procedure records, never loaded (GCC's build leaves them
    # out with -mno-pdr; clang has no such switch).
    mipsel-linux-gnu-strip -R .pdr -o "$BUILD/stripped/$p" "$BUILD/bin/$p"
    glibc="not built"
    [ -f "$GLIBC_SIZES/$p" ] && glibc=$(stat -c %s "$GLIBC_SIZES/$p")
    printf '  %-14s %12d %12s\n' "$p" "$(stat -c %s "$BUILD/stripped/$p")" "$glibc"
done
# What a dynamic build would load besides the programs: the libraries as shared objects,
# stripped, less the copy of compiler-rt that Zig puts into those that call it (measured as
# a shared object of one 64-bit division).
base=$(awk '$1 == "empty.so" { print $2 }' "$SYSROOT/shared-sizes")
echo "the libraries as shared objects (musl, stripped, less Zig's compiler-rt of $base bytes):"
total=0
while read -r lib size rt; do
    [ "$lib" = empty.so ] && continue
    [ "$rt" = 1 ] && size=$((size - base))
    printf '  %-18s %10d\n' "$lib" "$size"
    total=$((total + size))
done <"$SYSROOT/shared-sizes"
printf '  %-18s %10d\n' "together" "$total"

ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"
