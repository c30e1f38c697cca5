#!/usr/bin/env bash
# Configures, builds and installs the project the way OpenWrt's include/cmake.mk does for
# the package (packaging/openwrt/ferrox/Makefile), with Debian's compilers standing in for
# the SDK's: the sdk preset of CMakePresets.json (Ninja, a Release build whose own flags are
# only -DNDEBUG, no rpath, no strip, BUILD_TESTING=OFF), the SDK's CFLAGS/CXXFLAGS/LDFLAGS
# from the environment and the Makefile's CMAKE_OPTIONS, then `DESTDIR=<dest> ninja install`.
#     scripts/sdk-build.sh host|mipsel BUILD_DIR DEST_DIR
# mipsel uses the sysroot of scripts/cross-sysroot.sh (MIPSEL_SYSROOT_DIR) as the SDK's
# staging dir.
set -euo pipefail
cd "$(dirname "$0")/.."
TARGET=${1:?host or mipsel}
BUILD=$(mkdir -p "${2:?build dir}" && cd "$2" && pwd)
DEST=$(mkdir -p "${3:?destination dir}" && cd "$3" && pwd)
JOBS=${SDK_JOBS:-$(nproc)}
MAKEFILE=packaging/openwrt/ferrox/Makefile

# The Makefile's own options, as cmake.mk appends them.
read -r -a CMAKE_OPTIONS <<<"$(sed -n 's/^CMAKE_OPTIONS *+= *//p' "$MAKEFILE" | tr '\n' ' ')"

# What OpenWrt's rules.mk and hardening give every package (PKG_FORTIFY_SOURCE 1,
# PKG_SSP 1, PKG_RELRO full).
HARDENING="-Wformat -Werror=format-security -fstack-protector -D_FORTIFY_SOURCE=1"
LDFLAGS_HARDENING="-Wl,-z,now -Wl,-z,relro"

# cmake.mk's own settings are the sdk preset's; the target's compilers and paths follow.
args=()

case "$TARGET" in
host)
    export CC=gcc CXX=g++
    export CFLAGS="-Os -pipe $HARDENING" CXXFLAGS="-Os -pipe $HARDENING"
    export LDFLAGS="$LDFLAGS_HARDENING"
    args+=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)
    ;;
mipsel)
    TOP=${MIPSEL_SYSROOT_DIR:-$PWD/build-mipsel-sysroot}
    scripts/cross-sysroot.sh >/dev/null
    STAGING=$(cd "$TOP/root" && pwd)
    # The SDK's mipsel_24kc target flags.
    TARGET_CFLAGS="-Os -pipe -mno-branch-likely -mips32r2 -mtune=24kc -fno-caller-saves -fno-plt"
    export CFLAGS="$TARGET_CFLAGS $HARDENING" CXXFLAGS="$TARGET_CFLAGS $HARDENING"
    # The staging dir's libraries, as the SDK's -L flags give them (Debian keeps them in
    # multiarch folders).
    LIBDIRS="$STAGING/usr/lib/mipsel-linux-gnu $STAGING/lib/mipsel-linux-gnu"
    LDFLAGS=""
    for d in $LIBDIRS; do LDFLAGS="$LDFLAGS -L$d -Wl,-rpath-link,$d"; done
    export LDFLAGS="$LDFLAGS $LDFLAGS_HARDENING"
    export PKG_CONFIG_LIBDIR="$STAGING/usr/lib/mipsel-linux-gnu/pkgconfig:$STAGING/usr/share/pkgconfig"
    export PKG_CONFIG_PATH="" PKG_CONFIG_SYSROOT_DIR="$STAGING"
    export PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
    args+=(-DCMAKE_SYSTEM_PROCESSOR=mipsel
           -DCMAKE_C_COMPILER=mipsel-linux-gnu-gcc -DCMAKE_CXX_COMPILER=mipsel-linux-gnu-g++
           -DCMAKE_AR="$(command -v mipsel-linux-gnu-gcc-ar)"
           -DCMAKE_RANLIB="$(command -v mipsel-linux-gnu-gcc-ranlib)"
           -DCMAKE_NM="$(command -v mipsel-linux-gnu-gcc-nm)"
           "-DCMAKE_FIND_ROOT_PATH=$STAGING/usr;$STAGING;/usr/mipsel-linux-gnu"
           -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=BOTH -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
           -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_PREFIX_PATH="$STAGING")
    ;;
*)
    echo "sdk-build.sh: target is host or mipsel, not '$TARGET'" >&2
    exit 2
    ;;
esac

cmake --preset sdk -B "$BUILD" "${args[@]}" "${CMAKE_OPTIONS[@]}"
ninja -C "$BUILD" -j "$JOBS"
DESTDIR="$DEST" ninja -C "$BUILD" install
