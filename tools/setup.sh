#!/usr/bin/env bash
# Installs what building, running and testing need on a Debian 12 machine.
# Quick when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ g++-multilib gcc-multilib
  libgtest-dev:i386 googletest
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  qemu-user valgrind gperf python3
  nanopb protobuf-compiler libprotobuf-dev libnanopb-dev:i386 liblz4-dev:i386 lz4 python3-lz4
  ppp
  liblzma-dev:i386 xz-utils libmbedtls-dev:i386 libsodium-dev:i386 openssl
)

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_i386=1
else
  need_i386=0
fi
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "$need_i386" = 0 ] && [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" != 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=sudo
  else
    echo "setup: these packages are missing: ${missing[*]}" >&2
    [ "$need_i386" = 1 ] && echo "setup: and the i386 architecture is not enabled (dpkg --add-architecture i386)" >&2
    echo "setup: run this script as root (or install them) and try again" >&2
    exit 1
  fi
else
  SUDO=
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
[ "$need_i386" = 1 ] && $SUDO dpkg --add-architecture i386
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
