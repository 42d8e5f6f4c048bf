#!/usr/bin/env bash
# Installs what building, running and testing need on a Debian 12 machine.
# Returns at once when nothing changed since it last finished (see the stamp
# below), so run.sh and test.sh call it every time.
#
# usage: tools/setup.sh [--no-chip]
#   --no-chip  leaves out what only the chip image's build needs (its cross
#              compiler and the codec sources it builds): run.sh's set-up,
#              which builds the virtual module only.
set -euo pipefail

chip=1
for arg in "$@"; do
  case $arg in
    --no-chip) chip=0 ;;
    *) echo "usage: tools/setup.sh [--no-chip]" >&2; exit 2 ;;
  esac
done

packages=(
  cmake ninja-build ccache g++ g++-multilib gcc-multilib lld
  libgtest-dev:i386 googletest
  qemu-user valgrind gperf python3 python3-gammu
  nanopb protobuf-compiler libprotobuf-dev libnanopb-dev:i386 liblz4-dev:i386 lz4 python3-lz4
  ppp
  tmux picocom minicom screen gammu
  socat
  libmbedtls-dev:i386 libsodium-dev:i386 openssl liblzma-dev:i386 xz-utils
  libslirp-dev:i386 libusbredirparser-dev:i386 dpkg-dev patch
  qemu-system-x86 busybox-static
  dnsmasq-base radvd iproute2 util-linux tayga unbound chrony
  mosquitto mosquitto-clients nginx-light vsftpd iperf
  gpsd-clients lrzsz
  dosfstools mtools
  zlib1g-dev:i386
  bluez bluez-test-tools bluez-obexd dbus-daemon
  libopencore-amrnb-dev:i386 libopencore-amrwb-dev:i386 libvo-amrwbenc-dev:i386 libsbc-dev:i386 libmpg123-dev:i386
  ffmpeg sox sbc-tools lame multimon-ng
  alsa-utils
  stress-ng
)
# The chip image's cross compiler and C library (tools/target-build).
chip_packages=(gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib)
[ "$chip" = 1 ] && packages+=("${chip_packages[@]}")

# lwIP is built from Debian's source package (the binary package lacks the
# PPP, DNS and DHCP sources); it is unpacked into a cache folder outside the
# checkout, where the build looks for it (cmake/Lwip.cmake).
lwip_cache=${LWIP_CACHE:-${XDG_CACHE_HOME:-${HOME:-}/.cache}/lwip}
lwip_version=2.1.3
lwip_dir=$lwip_cache/lwip-$lwip_version
src_list=/etc/apt/sources.list.d/debian-src.sources

# apt-get source needs a source-package entry.
need_deb_src() {
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    echo "setup: adding the Debian source-package entry ($src_list)"
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' |
      $SUDO tee "$src_list" >/dev/null
    $SUDO apt-get update -qq
  fi
}

fetch_lwip() {
  [ -f "$lwip_dir/src/core/tcp.c" ] && return 0
  need_deb_src
  echo "setup: fetching Debian's lwip source package (lwIP $lwip_version)"
  local tmp
  # The cache's parent (~/.cache) may not exist yet on a machine where nothing ran before.
  mkdir -p "$(dirname "$lwip_cache")"
  tmp=$(mktemp -d "$lwip_cache.XXXXXX")
  (cd "$tmp" && apt-get source -qq --download-only lwip >/dev/null 2>&1 && dpkg-source -q -x lwip_*.dsc src >/dev/null 2>&1)
  local got
  got=$(sed -n 's/^#define LWIP_VERSION_MAJOR *\([0-9]*\).*/\1/p;s/^#define LWIP_VERSION_MINOR *\([0-9]*\).*/\1/p;s/^#define LWIP_VERSION_REVISION *\([0-9]*\).*/\1/p' \
    "$tmp/src/src/include/lwip/init.h" | paste -sd.)
  if [ "$got" != "$lwip_version" ] || [ ! -f "$tmp/src/src/netif/ppp/ppp.c" ] || [ ! -f "$tmp/src/src/core/dns.c" ] ||
     [ ! -f "$tmp/src/src/core/ipv4/dhcp.c" ]; then
    echo "setup: Debian's lwip source package gave '$got', not $lwip_version with PPP, DNS and DHCP" >&2
    rm -rf "$tmp"
    exit 1
  fi
  mkdir -p "$lwip_cache"
  rm -rf "$lwip_dir"
  mv "$tmp/src" "$lwip_dir"
  rm -rf "$tmp"
  echo "setup: lwIP $lwip_version unpacked in $lwip_dir"
}

# libcurl (the FTP client's transfer library) is built from Debian's source
# package the same way, into its own cache folder (third_party/curl).
curl_cache=${CURL_CACHE:-${XDG_CACHE_HOME:-${HOME:-}/.cache}/curl}
curl_version=7.88.1
curl_dir=$curl_cache/curl-$curl_version

fetch_curl() {
  [ -f "$curl_dir/lib/ftp.c" ] && [ -f "$curl_dir/lib/vtls/mbedtls.c" ] && return 0
  need_deb_src
  echo "setup: fetching Debian's curl source package (curl $curl_version)"
  mkdir -p "$curl_cache"
  local tmp got
  tmp=$(mktemp -d "$curl_cache.XXXXXX")
  (cd "$tmp" && apt-get source -qq --download-only curl >/dev/null 2>&1 && dpkg-source -q -x curl_*.dsc src >/dev/null 2>&1)
  got=$(sed -n 's/^#define LIBCURL_VERSION "\([0-9.]*\)".*/\1/p' "$tmp/src/include/curl/curlver.h" 2>/dev/null)
  if [ "$got" != "$curl_version" ] || [ ! -f "$tmp/src/lib/vtls/mbedtls.c" ]; then
    echo "setup: Debian's curl source package gave '$got', not $curl_version with the mbed TLS back end" >&2
    rm -rf "$tmp"
    exit 1
  fi
  rm -rf "$curl_dir"
  mv "$tmp/src" "$curl_dir"
  rm -rf "$tmp"
  echo "setup: curl $curl_version unpacked in $curl_dir"
}

# The codec libraries of the audio player and recorder (libmpg123,
# opencore-amr, vo-amrwbenc, libsbc) are built for the chip from Debian's
# source packages (third_party/codecs); the host build links Debian's i386
# binaries instead. Each is unpacked into its own folder of one cache folder.
codec_cache=${CODEC_CACHE:-${XDG_CACHE_HOME:-${HOME:-}/.cache}/codecs}
codec_sources=("mpg123 1.31.2 src/libmpg123/layer3.c" "opencore-amr 0.1.6 amrnb/wrapper.cpp"
               "vo-amrwbenc 0.1.3 wrapper.c" "sbc 2.0 sbc/sbc.c")
# The sources the chip build needs: libsbc's is missing from the mirror of
# some machines (see fetch_codec), and the chip build then goes without SBC.
codec_required=(mpg123 opencore-amr vo-amrwbenc)

# Unpacks the source package whose files were downloaded into the current
# folder to ./src: through dpkg-source, or, when a file the .dsc lists only
# for verification is missing (an upstream signature), by hand from the
# tarballs the .dsc lists, each checked against its SHA-256 sum there, with
# the package's own patch series applied.
unpack_source() {
  local dsc=$1 orig debian name sum
  dpkg-source -q -x "$dsc" src >/dev/null 2>&1 && return 0
  rm -rf src
  while read -r sum _ name; do
    case $name in
      *.asc) continue ;;
    esac
    [ -f "$name" ] && [ "$(sha256sum < "$name" | cut -d' ' -f1)" = "$sum" ] || return 1
    case $name in
      *.orig.tar.*) orig=$name ;;
      *.debian.tar.*) debian=$name ;;
    esac
  done < <(sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' "$dsc")
  [ -n "${orig:-}" ] || return 1
  mkdir src && tar -xf "$orig" -C src --strip-components=1 || return 1
  if [ -n "${debian:-}" ]; then
    tar -xf "$debian" -C src || return 1
    if [ -f src/debian/patches/series ]; then
      while read -r name _; do
        case $name in ''|'#'*) continue ;; esac
        patch -s -p1 -d src -i "debian/patches/$name" || return 1
      done < src/debian/patches/series
    fi
  fi
}

# fetch_codec <source package> <version> <a file the tree must have>
fetch_codec() {
  local package=$1 version=$2 check=$3 dir tmp
  dir=$codec_cache/$package-$version
  [ -f "$dir/$check" ] && return 0
  need_deb_src
  echo "setup: fetching Debian's $package source package ($package $version, a codec of the chip build)"
  mkdir -p "$codec_cache"
  tmp=$(mktemp -d "$codec_cache/.fetch.XXXXXX")
  # apt-get fails when any listed file is missing, the ones it got stay.
  (cd "$tmp" && { apt-get source -qq --download-only "$package" >/dev/null 2>&1 || true; } &&
   dsc=$(ls "${package}_$version"-*.dsc 2>/dev/null | head -1) && [ -n "$dsc" ] && unpack_source "$dsc") || true
  if [ ! -f "$tmp/src/$check" ]; then
    rm -rf "$tmp"
    echo "setup: Debian's $package $version source package could not be had" >&2
    return 1
  fi
  rm -rf "$dir"
  mv "$tmp/src" "$dir"
  rm -rf "$tmp"
  echo "setup: $package $version unpacked in $dir"
}

fetch_codecs() {
  local entry package
  for entry in "${codec_sources[@]}"; do
    # shellcheck disable=SC2086
    set -- $entry
    package=$1
    if ! fetch_codec "$@"; then
      if printf '%s\n' "${codec_required[@]}" | grep -qx "$package"; then
        exit 1
      fi
      echo "setup: the chip build goes without $package" >&2
    fi
  done
}

codecs_there() {
  local entry
  for entry in "${codec_sources[@]}"; do
    # shellcheck disable=SC2086
    set -- $entry
    printf '%s\n' "${codec_required[@]}" | grep -qx "$1" || continue
    [ -f "$codec_cache/$1-$2/$3" ] || return 1
  done
}

# The stamp: what the last finished run saw, as one digest of this script
# (its package list included) and of the package database it left (any
# install or removal since rewrites that), and what that run set up: "chip"
# (everything) or "no-chip" (run.sh's lighter set-up). When the digest is
# unchanged, the run set up at least what this one needs and the source
# folders are there, nothing needs asking: about 80 package queries are saved
# at every start. A "no-chip" stamp never stands for the chip build's part,
# so test.sh's set-up after run.sh's still installs the cross compiler and
# fetches the codecs. It lives in the checkout, so it needs neither a home
# folder nor a cache folder; a fresh checkout checks once.
stamp=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.setup-done
scope=chip
[ "$chip" = 1 ] || scope=no-chip
setup_digest() {
  { sha256sum < "${BASH_SOURCE[0]}"
    stat -c '%s %Y' /var/lib/dpkg/status 2>/dev/null || true
    dpkg --print-foreign-architectures 2>/dev/null || true
  } | sha256sum | cut -d' ' -f1
}
sources_there() {
  [ -f "$lwip_dir/src/core/tcp.c" ] && [ -f "$curl_dir/lib/ftp.c" ] && [ -f "$curl_dir/lib/vtls/mbedtls.c" ] &&
    { [ "$chip" = 0 ] || codecs_there; }
}
stamp_holds() {
  local digest stamped
  [ -f "$stamp" ] && read -r digest stamped 2>/dev/null < "$stamp" || return 1
  [ "$digest" = "$(setup_digest)" ] && { [ "$stamped" = chip ] || [ "$stamped" = "$scope" ]; } && sources_there
}
if stamp_holds; then
  exit 0
fi
# Written only when everything is in place; a checkout that cannot be
# written simply checks again next time.
finished() {
  echo "$(setup_digest) $scope" > "$stamp.$$" 2>/dev/null && mv -f "$stamp.$$" "$stamp" 2>/dev/null || rm -f "$stamp.$$"
}

# The sources the build compiles, fetched when missing.
fetch_sources() {
  fetch_lwip
  fetch_curl
  [ "$chip" = 0 ] || fetch_codecs
}

# apt-get install of the packages given, its output kept in a log: what it
# does shows as a line at each tenth of the download and of the install (its
# status lines, APT::Status-Fd), and its last lines when it fails.
apt_install() {
  local log
  log=$(mktemp "${TMPDIR:-/tmp}/setup-apt.XXXXXX")
  if ! $SUDO apt-get install -y -qq -o APT::Status-Fd=1 "$@" 2>&1 | tee "$log" | apt_progress; then
    grep -v '^[a-z]*status:' "$log" | tail -n 30 >&2
    echo "setup: apt-get install failed (all of its output: $log)" >&2
    exit 1
  fi
  rm -f "$log"
}
# Status lines: "dlstatus:<file>:<percent>:<text>" while downloading,
# "pmstatus:<package>:<percent>:<text>" while installing (a package's name
# may hold a colon: the percentage is the first number after it).
apt_progress() {
  awk -F: '
    $1 != "dlstatus" && $1 != "pmstatus" { next }
    {
      phase = $1 == "dlstatus" ? "downloading" : "installing"
      for (i = 3; i <= NF && $i !~ /^[0-9]+(\.[0-9]+)?$/; i++) {}
      if (i > NF) next
      percent = int($i)
      if (phase != shown) { shown = phase; next_step = 0 }
      if (percent >= next_step) {
        printf "setup: %s the packages: %d%%\n", phase, percent
        fflush()
        next_step = (int(percent / 10) + 1) * 10
      }
    }'
}

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_i386=1
else
  need_i386=0
fi
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "$(id -u)" = 0 ]; then
  SUDO=
elif command -v sudo >/dev/null 2>&1; then
  SUDO=sudo
else
  SUDO=none
fi

if [ "$need_i386" = 0 ] && [ ${#missing[@]} -eq 0 ]; then
  [ "$SUDO" = none ] && SUDO=
  fetch_sources
  finished
  exit 0
fi

if [ "$SUDO" = none ]; then
  echo "setup: these packages are missing: ${missing[*]}" >&2
  [ "$need_i386" = 1 ] && echo "setup: and the i386 architecture is not enabled (dpkg --add-architecture i386)" >&2
  echo "setup: run this script as root (or install them) and try again" >&2
  exit 1
fi

echo "setup: installing ${#missing[@]} packages (on a fresh machine, several minutes): ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if [ "$need_i386" = 1 ]; then
  echo "setup: enabling the i386 architecture"
  $SUDO dpkg --add-architecture i386
fi
echo "setup: updating the package lists"
$SUDO apt-get update -qq
apt_install "${missing[@]}"
fetch_sources
finished
