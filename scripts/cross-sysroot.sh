#!/usr/bin/env bash
# Fetches Debian's mipsel builds of libmosquitto, json-c and everything they and our
# programs load at run time, and unpacks them into a private sysroot for the mipsel cross
# build and for qemu-mipsel. The host is left alone: apt runs with its own state, cache and
# source list under the sysroot folder (same mirrors and keyrings as the host, so every
# package is checked against the signed Release files), and nothing is installed.
# A second run with the same package list neither downloads nor unpacks anything.
set -euo pipefail
cd "$(dirname "$0")/.."
TOP=${MIPSEL_SYSROOT_DIR:-$PWD/build-mipsel-sysroot}
ARCH=mipsel
# The libraries the mipsel build links (libssl-dev: libcrypto for --check's TLS file checks;
# zlib and zstd: the batches' compression), and the C and C++ run time our binaries load.
WANTED=(libmosquitto-dev libmosquitto1 libjson-c-dev libjson-c5 libssl-dev zlib1g-dev zlib1g libzstd-dev libzstd1 libc6 libstdc++6 libgcc-s1)

APT_ETC=${HOST_APT_ETC:-/etc/apt}  # whose mirrors and keyrings are used
APTDIR=$TOP/apt
DEBS=$TOP/debs
ROOT=$TOP/root
STAMP=$ROOT/.packages

mkdir -p "$TOP"
TOP=$(cd "$TOP" && pwd)
APTDIR=$TOP/apt DEBS=$TOP/debs ROOT=$TOP/root STAMP=$ROOT/.packages

if [ -f "$STAMP" ] && [ "$(head -n 1 "$STAMP")" = "${WANTED[*]}" ]; then
    echo "mipsel sysroot up to date: $ROOT"
    exit 0
fi

# deb822 and one-line sources of the host whose suites belong to the host's release,
# rewritten as one-line entries restricted to mipsel. Keyrings stay the host's.
host_sources() {
    local codename
    # shellcheck source=/dev/null
    codename=${HOST_RELEASE:-$(. /etc/os-release && echo "${VERSION_CODENAME:-}")}
    [ -n "$codename" ] || { echo "cannot tell the host's Debian release" >&2; return 1; }
    {
        for f in "$APT_ETC"/sources.list.d/*.sources; do
            [ -f "$f" ] || continue
            awk -v arch="$ARCH" -v rel="$codename" '
                function flush() {
                    if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "" &&
                        (archs == "" || archs ~ ("(^| )" arch "( |$)"))) {
                        opts = "arch=" arch (signed != "" ? " signed-by=" signed : "")
                        nu = split(uris, u, " "); ns = split(suites, s, " ")
                        for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++)
                            if (s[j] == rel || index(s[j], rel "-") == 1)
                                print "deb [" opts "] " u[i] " " s[j] " " comps
                    }
                    types = uris = suites = comps = signed = archs = enabled = ""
                }
                /^[ \t]*#/ { next }
                /^[ \t]*$/ { flush(); next }
                /^[ \t]/ { next }   # continuation lines (an inline key): not a path
                {
                    key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
                    if (key == "types") types = $0
                    else if (key == "uris") uris = $0
                    else if (key == "suites") suites = $0
                    else if (key == "components") comps = $0
                    else if (key == "signed-by" && $0 ~ /^\//) signed = $0
                    else if (key == "architectures") archs = $0
                    else if (key == "enabled") enabled = tolower($0)
                }
                END { flush() }' "$f"
        done
        for f in "$APT_ETC"/sources.list "$APT_ETC"/sources.list.d/*.list; do
            [ -f "$f" ] || continue
            awk -v arch="$ARCH" -v rel="$codename" '
                $1 != "deb" { next }
                {
                    opts = ""; i = 2
                    if ($2 ~ /^\[/) {
                        while (i <= NF) { opts = opts " " $i; if ($i ~ /\]$/) break; i++ }
                        gsub(/[\[\]]/, "", opts); i++
                        # An explicit architecture list without ours: a source for others.
                        if (match(opts, / arch=[^ ]*/) &&
                            ("," substr(opts, RSTART + 6, RLENGTH - 6) ",") !~ ("," arch ","))
                            next
                        gsub(/ arch=[^ ]*/, "", opts)
                    }
                    uri = $i; suite = $(i + 1); comps = ""
                    for (k = i + 2; k <= NF && $k !~ /^#/; k++) comps = comps " " $k
                    if (suite == rel || index(suite, rel "-") == 1)
                        print "deb [arch=" arch opts "] " uri " " suite comps
                }' "$f"
        done
    } | sort -u
}

fetch() {
    mkdir -p "$APTDIR"/{state/lists/partial,cache/archives/partial,sources.list.d,preferences.d}
    mkdir -p "$DEBS"
    : >"$APTDIR/state/status"
    host_sources >"$APTDIR/sources.list"
    [ -s "$APTDIR/sources.list" ] || { echo "no Debian source for mipsel found in $APT_ETC" >&2; exit 1; }
    cat >"$APTDIR/apt.conf" <<EOF
APT::Architecture "$ARCH";
APT::Architectures { "$ARCH"; };
Dir::State "$APTDIR/state";
Dir::State::status "$APTDIR/state/status";
Dir::Cache "$APTDIR/cache";
Dir::Etc::SourceList "$APTDIR/sources.list";
Dir::Etc::SourceParts "$APTDIR/sources.list.d";
Dir::Etc::Preferences "$APTDIR/preferences";
Dir::Etc::PreferencesParts "$APTDIR/preferences.d";
Acquire::Languages "none";
EOF
    # apt downloads as its own unprivileged user when run as root: let it write here.
    if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
        chown _apt "$APTDIR/state/lists/partial" "$APTDIR/cache/archives/partial" "$DEBS"
    fi
    export APT_CONFIG=$APTDIR/apt.conf
    echo "fetching the mipsel package lists"
    apt-get -q update >"$APTDIR/update.log" 2>&1 || { cat "$APTDIR/update.log" >&2; exit 1; }
    # Every package the wanted ones need at run time; <virtual> names are provided by them.
    mapfile -t pkgs < <(apt-cache depends --recurse --no-recommends --no-suggests \
        --no-conflicts --no-breaks --no-replaces --no-enhances "${WANTED[@]}" |
        grep -E '^[a-z0-9]' | sort -u |
        # The cross compiler keeps its own C library and headers: the target's (which the
        # -dev packages of zlib and zstd pull in) would put linker scripts naming absolute
        # paths in front of them.
        grep -vxE 'libc6-dev|libc-dev-bin|libcrypt-dev|libnsl-dev|libtirpc-dev|linux-libc-dev|rpcsvc-proto')
    echo "downloading ${#pkgs[@]} mipsel packages: ${pkgs[*]}"
    (cd "$DEBS" && rm -f ./*.deb && apt-get -q download "${pkgs[@]}" >"$APTDIR/download.log" 2>&1) ||
        { cat "$APTDIR/download.log" >&2; exit 1; }
    printf '%s\n' "${WANTED[*]}" >"$DEBS/.complete"
}

# The download is kept apart from the unpacked tree so a lost tree unpacks again offline.
if ! [ -f "$DEBS/.complete" ] || [ "$(cat "$DEBS/.complete")" != "${WANTED[*]}" ]; then
    fetch
fi

rm -rf "$ROOT.new"
mkdir -p "$ROOT.new"
for deb in "$DEBS"/*.deb; do
    dpkg-deb -x "$deb" "$ROOT.new"
done
# A link to an absolute path (zlib's libz.so -> /lib/...) would point out of the tree, and
# the linker would fall back to the static library: such links are made relative.
while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    case $target in
        /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$ROOT.new$target")" "$link" ;;
    esac
done < <(find "$ROOT.new" -type l -print0)
{ printf '%s\n' "${WANTED[*]}"; for deb in "$DEBS"/*.deb; do basename "$deb"; done; } \
    >"$ROOT.new/.packages"
rm -rf "$ROOT"
mv "$ROOT.new" "$ROOT"
echo "mipsel sysroot ready: $ROOT ($(($(wc -l <"$STAMP") - 1)) packages)"
