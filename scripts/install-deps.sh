#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
set -euo pipefail
PKGS=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev
  libmosquitto-dev mosquitto mosquitto-clients
  libjson-c-dev libmodbus-dev zlib1g-dev libzstd-dev
  python3 python3-pytest python3-pytest-xdist python3-pytest-timeout python3-paho-mqtt python3-pymodbus python3-serial python3-serial-asyncio
  socat openssl iproute2 util-linux strace valgrind procps psmisc shellcheck
  clang clang-format libclang-rt-14-dev
  g++-mips-linux-gnu g++-mipsel-linux-gnu qemu-user
  dpkg-dev perl  # the musl build's libraries from Debian's source packages
)
# The musl build's toolchain comes from the npm registry: Debian's npm where the machine has
# no npm of its own (some come with Node.js's, which brings npm).
command -v npm >/dev/null || PKGS+=(npm)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
