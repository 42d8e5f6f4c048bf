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
# The set-up leaves out what only the chip image's build needs (test.sh's
# asks for that too): this script builds the virtual module only.
./tools/setup.sh --no-chip
# The compiler cache lives outside the checkout (ccache's own default), so a
# fresh clone on a machine that built before compiles from the cache; paths
# are hashed relative to the checkout so clones in other folders share it.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# The build folder: build, or FW_BUILD_DIR (the tests run this script on
# the build they test).
build=${FW_BUILD_DIR:-build}
if [ ! -f "$build/build.ninja" ]; then
  echo "run.sh: configuring the build in $build/"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
log=$build/run-build.log
# The build's progress, from ninja's "[done/total]" lines: nothing for a build
# of a few seconds, else a line at each tenth of it and at least once a minute
# (a first build takes many minutes). Its own output goes to the log.
build_progress() {
  local started=$SECONDS announced=0 last=0 next=0 line steps_done total percent
  while IFS= read -r line; do
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    steps_done=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    [ "$total" -gt 0 ] && [ $((SECONDS - started)) -ge 10 ] || continue
    percent=$((steps_done * 100 / total))
    if [ "$announced" = 0 ]; then
      echo "run.sh: building the virtual module ($total steps; the build's output: $log)"
      announced=1
    fi
    if [ "$percent" -ge "$next" ] || [ $((SECONDS - last)) -ge 60 ]; then
      echo "run.sh: built $steps_done of $total steps ($percent%, $((SECONDS - started)) s)"
      last=$SECONDS next=$(((percent / 10 + 1) * 10))
    fi
  done
}
if ! cmake --build "$build" -j "$(nproc)" --target virtual-module 2>&1 | tee "$log" | build_progress; then
  tail -n 40 "$log" >&2
  echo "run.sh: the build failed (all of its output: $log)" >&2
  exit 1
fi
# Where the kernel cannot run 32-bit programs, the host runner (qemu-i386)
# runs the module; host-runner.txt of the build names it (empty: run directly).
runner=$(cat "$build/host-runner.txt" 2>/dev/null || true)
exec $runner "$build/sim/module/virtual-module" "$@"
