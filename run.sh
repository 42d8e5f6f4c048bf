#!/usr/bin/env bash
# Builds the virtual module when needed and starts it with the options given
# (./run.sh --help lists them); the module itself reads and checks them.
set -euo pipefail
cd "$(dirname "$0")"
# The options' text is a file of the checkout, so --help needs neither the
# set-up nor a build (the module prints the same text).
for arg in "$@"; do
  case $arg in
    --help|-h) cat sim/module/usage.txt; exit 0 ;;
  esac
done
./tools/setup.sh
# The compiler cache lives outside the checkout (ccache's own default), so a
# fresh clone on a machine that built before compiles from the cache; paths
# are hashed relative to the checkout so clones in other folders share it.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# The build folder: build, or FW_BUILD_DIR (the tests run this script on
# the build they test).
build=${FW_BUILD_DIR:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# The build's own output is kept for when it fails.
if ! cmake --build "$build" -j "$(nproc)" --target virtual-module >"$build/run-build.log" 2>&1; then
  tail -n 40 "$build/run-build.log" >&2
  echo "run.sh: the build failed (all of its output: $build/run-build.log)" >&2
  exit 1
fi
# Where the kernel cannot run 32-bit programs, the host runner (qemu-i386)
# runs the module; host-runner.txt of the build names it (empty: run directly).
runner=$(cat "$build/host-runner.txt" 2>/dev/null || true)
exec $runner "$build/sim/module/virtual-module" "$@"
