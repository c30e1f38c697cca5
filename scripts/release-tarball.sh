#!/usr/bin/env bash
# The release tarball the OpenWrt package downloads (PKG_SOURCE of
# packaging/openwrt/ferrox/Makefile): ferrox-<version>.tar.gz of the committed tree at REF
# (default HEAD) under ferrox-<version>/, then the PKG_HASH line to put into the Makefile.
#     scripts/release-tarball.sh [REF] [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
REF=${1:-HEAD}
OUT=${2:-build-release}
VERSION=$(sed -n 's/^PKG_VERSION:=//p' packaging/openwrt/ferrox/Makefile)
mkdir -p "$OUT"
tarball=$OUT/ferrox-$VERSION.tar.gz
# Fixed mtime and no git metadata: the same commit gives the same bytes.
git archive --format=tar --prefix="ferrox-$VERSION/" "$REF" | gzip -9n >"$tarball"
echo "$tarball"
echo "PKG_HASH:=$(sha256sum "$tarball" | cut -d' ' -f1)"
