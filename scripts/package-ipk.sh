#!/usr/bin/env bash
# Makes the three OpenWrt packages (.ipk, opkg's format) for mipsel_24kc from an install
# tree of scripts/sdk-build.sh, following packaging/openwrt/ferrox/Makefile: its version
# and release, each package's DEPENDS, TITLE, description and conffiles, and its install
# recipe (run with $(1) the package's root, $(PKG_INSTALL_DIR) the install tree).
#     scripts/package-ipk.sh INSTALL_TREE OUT_DIR
# Each .ipk is a gzipped tar of debian-binary, control.tar.gz and data.tar.gz, as
# OpenWrt's ipkg-build makes it; control.tar.gz holds control, conffiles (where there are
# any) and OpenWrt's default postinst and prerm.
set -euo pipefail
cd "$(dirname "$0")/.."
TREE=$(cd "${1:?install tree}" && pwd)
mkdir -p "${2:?output dir}"
OUT=$(cd "$2" && pwd)
PKGDIR=$PWD/packaging/openwrt/ferrox
MAKEFILE=$PKGDIR/Makefile
ARCH=mipsel_24kc
STRIP=${STRIP:-mipsel-linux-gnu-strip}
PACKAGES=(ferrox-master portwatch clockfeed)
# Reproducible archives: fixed owner, order and time.
EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
TAR=(tar --owner=0 --group=0 --numeric-owner --sort=name --mtime="@$EPOCH" --format=gnu)

var() {  # NAME: the Makefile's "NAME:=value"
    sed -n "s/^$1:=//p" "$MAKEFILE" | head -n 1
}

block() {  # NAME: the lines of "define NAME" up to its endef
    awk -v name="$1" '$0 == "define " name { on = 1; next } on && $0 == "endef" { exit } on' "$MAKEFILE"
}

field() {  # PACKAGE FIELD: "  FIELD:=value" of define Package/PACKAGE
    block "Package/$1" | sed -n "s/^[[:space:]]*$2:=//p" | head -n 1
}

VERSION="$(var PKG_VERSION)-$(var PKG_RELEASE)"
SECTION=$(block Package/ferrox/Default | sed -n 's/^[[:space:]]*SECTION:=//p')
MAINTAINER=$(var PKG_MAINTAINER)
LICENSE=$(var PKG_LICENSE)
if [ -z "$VERSION" ] || [ -z "$SECTION" ]; then
    echo "package-ipk.sh: cannot read $MAKEFILE" >&2
    exit 1
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# The install recipe with the SDK's install macros.
run_recipe() {  # PACKAGE ROOT
    local recipe
    # shellcheck disable=SC2016  # "$ROOT" and "$TREE" are expanded by the recipe's shell
    recipe=$(block "Package/$1/install" | sed \
        -e 's/^\t//' \
        -e 's/\$(INSTALL_DIR)/install -d -m0755/g' \
        -e 's/\$(INSTALL_BIN)/install -m0755/g' \
        -e 's/\$(INSTALL_DATA)/install -m0644/g' \
        -e 's/\$(INSTALL_CONF)/install -m0600/g' \
        -e 's/\$(1)/"$ROOT"/g' \
        -e 's/\$(PKG_INSTALL_DIR)/"$TREE"/g')
    [ -n "$recipe" ] || { echo "package-ipk.sh: no install recipe for $1" >&2; exit 1; }
    (cd "$PKGDIR" && ROOT=$2 TREE=$TREE bash -euo pipefail -c "$recipe")
}

# shellcheck disable=SC2016  # the package scripts' own variables
postinst='#!/bin/sh
[ "${IPKG_NO_SCRIPT}" = "1" ] && exit 0
[ -s ${IPKG_INSTROOT}/lib/functions.sh ] || exit 0
. ${IPKG_INSTROOT}/lib/functions.sh
default_postinst $0 $@'
# shellcheck disable=SC2016
prerm='#!/bin/sh
[ -s ${IPKG_INSTROOT}/lib/functions.sh ] || exit 0
. ${IPKG_INSTROOT}/lib/functions.sh
default_prerm $0 $@'

for pkg in "${PACKAGES[@]}"; do
    root=$WORK/$pkg/data ctl=$WORK/$pkg/control
    mkdir -p "$root" "$ctl"
    run_recipe "$pkg" "$root"
    # As the SDK's rstrip: the programs ship without symbols.
    while IFS= read -r -d '' f; do
        [ "$(head -c 4 "$f")" = $'\x7fELF' ] && "$STRIP" --strip-all "$f"
    done < <(find "$root" -type f -perm -u+x -print0)

    depends="libc"
    for d in $(field "$pkg" DEPENDS); do depends="$depends, ${d#+}"; done
    size=$(du -sb --apparent-size "$root" | cut -f1)
    {
        echo "Package: $pkg"
        echo "Version: $VERSION"
        echo "Depends: $depends"
        echo "Source: feeds/ferrox/ferrox"
        echo "SourceName: $pkg"
        echo "License: $LICENSE"
        echo "Section: $SECTION"
        echo "Maintainer: $MAINTAINER"
        echo "Architecture: $ARCH"
        echo "Installed-Size: $size"
        echo "Description: $(field "$pkg" TITLE)"
        block "Package/$pkg/description" | sed 's/^ *\(.\)/ \1/'
    } >"$ctl/control"
    conffiles=$(block "Package/$pkg/conffiles")
    [ -n "$conffiles" ] && printf '%s\n' "$conffiles" >"$ctl/conffiles"
    printf '%s\n' "$postinst" >"$ctl/postinst"
    printf '%s\n' "$prerm" >"$ctl/prerm"
    chmod 0755 "$ctl/postinst" "$ctl/prerm"

    "${TAR[@]}" -C "$root" -cf - . | gzip -9n >"$WORK/$pkg/data.tar.gz"
    "${TAR[@]}" -C "$ctl" -cf - . | gzip -9n >"$WORK/$pkg/control.tar.gz"
    echo "2.0" >"$WORK/$pkg/debian-binary"
    ipk=$OUT/${pkg}_${VERSION}_${ARCH}.ipk
    "${TAR[@]}" -C "$WORK/$pkg" -cf - ./debian-binary ./data.tar.gz ./control.tar.gz |
        gzip -9n >"$ipk"
    echo "$ipk"
done
