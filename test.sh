#!/usr/bin/env bash
# Builds everything and runs every test: the host build's tests (with a short
# fixed-seed run of every fuzz target), the target build of the firmware
# (compiled and linked for the chip), and every test but the real-clock ones
# under the address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")"

started=$SECONDS
# Each stage's start, for the table of the stages' times at the end.
stage_names=()
stage_starts=()
stage() {
  echo "== $1 ($((SECONDS - started)) s, load $(cut -d' ' -f1-3 /proc/loadavg))"
  stage_names+=("$1")
  stage_starts+=("$SECONDS")
}
stage_table() {
  local i end
  echo "-- the stages' times (s):"
  for i in "${!stage_names[@]}"; do
    end=${stage_starts[$((i + 1))]:-$SECONDS}
    printf '%6d  %s\n' "$((end - stage_starts[i]))" "${stage_names[$i]}"
  done
  printf '%6d  %s\n' "$((SECONDS - started))" "in all"
}
stage "set-up"
./tools/setup.sh

jobs=$(nproc)
# ctest counts two slots per processor (FW_TEST_SLOTS, cmake/Firmware.cmake):
# a test that keeps a processor busy takes two, one that mostly waits for the
# wall clock or a peer (the end-to-end tests, the module on the paced clock)
# one, so the waiting ones share processors instead of leaving them idle.
test_slots=2
# FW_EMULATE_I386=1 ./test.sh runs every 32-bit program under qemu-i386 even
# where the kernel runs them, as on a machine whose kernel cannot: the
# behaviour of that kind of machine, reproduced on this one.
emulate=OFF
case ${FW_EMULATE_I386:-} in 1|ON|on|yes|true) emulate=ON ;; esac
# The set-up above installed every real peer the tests talk to (dnsmasq,
# radvd, tayga, mtools, ...): a test that would skip for want of one fails.
export FW_REQUIRE_PEERS=1
# The compiler cache lives outside the checkout (ccache's own default), so a
# fresh clone on a machine that built before compiles from the cache; paths
# are hashed relative to the checkout so clones in other folders share it.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# A build from the cache still hashes every header each source includes (a
# few hundred): the inode cache keeps those hashes between compilations. Only
# from ccache 4.8 on: 4.7.5 (Debian 12's) turned it off by default again
# because compilations could hang on it, and one hung compilation would stall
# the build until CI's time runs out.
ccache_at_least_4_8() {
  local version
  version=$(ccache --version 2>/dev/null | sed -nE '1s/^ccache version ([0-9]+)\.([0-9]+).*/\1 \2/p')
  [ -n "$version" ] || return 1
  set -- $version
  [ "$1" -gt 4 ] || { [ "$1" -eq 4 ] && [ "$2" -ge 8 ]; }
}
if [ -z "${CCACHE_INODECACHE:-}" ] && ccache_at_least_4_8; then
  export CCACHE_INODECACHE=true
fi
# The tests' scripts run on Debian's python3 (where the set-up installed
# python3-gammu and python3-lz4): a version manager's shim first in PATH
# costs a shell and about two seconds of processor at every start.
if [ -x /usr/bin/python3 ] && [ "$(command -v python3)" != /usr/bin/python3 ]; then
  mkdir -p build/.debian-python
  ln -sf /usr/bin/python3 build/.debian-python/python3
  export PATH=$PWD/build/.debian-python:$PATH
fi

# Labels outside the default run: benchmarks, deep fuzzing, seeded
# preemption. ctest matches -L/-LE as regular expressions against each label,
# so the names are anchored: "^at$" and not every label containing "at".
outside_default='^(bench|fuzz|preempt)$'
# The real-clock end-to-end tests (e2e) are not run under the sanitizers.
outside_sanitizer='^(bench|fuzz|preempt|e2e)$'


# FW_TEST_STRESS=1 ./test.sh runs the whole suite beside stress-ng busy on
# every processor, as on a CI host or a developer's machine that builds
# meanwhile: a test whose verdict depends on the host's speed shows here.
# The load stops when the script ends, however it ends.
case ${FW_TEST_STRESS:-} in
  1|ON|on|yes|true)
    stress-ng --cpu "$(nproc)" --timeout 0 --quiet &
    stress_pid=$!
    trap 'kill "$stress_pid" 2>/dev/null; wait "$stress_pid" 2>/dev/null || true' EXIT
    echo "== stress: stress-ng --cpu $(nproc) (pid $stress_pid) runs beside the suite"
    ;;
esac
# A failing test run does not stop the next one: every failure of the run is
# reported, and the script fails at the end.
failed=""
failed_dirs=""
# run_tests <build dir> <labels left out> <stage name>: the output is kept in
# <build dir>/ctest.log so that a failure can be shown again at the end.
run_tests() {
  if ! (cd "$1" && ctest -j "$((jobs * test_slots))" --output-on-failure -LE "$2") 2>&1 | tee "$1/ctest.log" \
      || grep -q '[1-9][0-9]* tests failed out of' "$1/ctest.log"; then
    failed="$failed $3"
    failed_dirs="$failed_dirs $1"
  fi
  # Where the stage's time went: its slowest tests (processes of several
  # cases each, see cmake/gtest_shards.py).
  echo "-- slowest tests of $3:"
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: (.*[^ ]) \.+.* ([0-9.]+) sec$/\2 \1/p' "$1/ctest.log" |
    sort -rn | head -15 || true
}

stage "host build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFW_EMULATE_I386=$emulate \
  -DFW_TEST_SLOTS=$test_slots >/dev/null
cmake --build build -j "$jobs"

stage "target build (compiled and linked for the chip)"
cmake -S tools/target-build -B build-target -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-none-eabi.cmake" >/dev/null
cmake --build build-target -j "$jobs"

stage "tests"
run_tests build "$outside_default" host-tests

stage "sanitizer build and tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFW_SANITIZE=ON -DFW_EMULATE_I386=$emulate \
  -DFW_TEST_SLOTS=$test_slots >/dev/null
cmake --build build-asan -j "$jobs" --target fw_tests
run_tests build-asan "$outside_sanitizer" sanitizer-tests

if [ -n "$failed" ]; then
  # CI keeps only the end of the output: the names of the failed tests are
  # repeated here, where it is seen.
  for dir in $failed_dirs; do
    echo "---- failed in $dir (each with the first lines of its output):"
    grep -E -A25 '\*\*\*(Failed|Timeout|Exception)|Subprocess aborted' "$dir/ctest.log" | head -300 || true
    # A CTest test runs several cases of a program: the failed cases by name.
    grep -E '^gtest_shards: (FAILED|.*ran longer|.*ended the program)' "$dir/ctest.log" || true
    # A case killed at its time-out: its last lines, and what the program's
    # processes and threads waited in when it was killed.
    grep -E -B15 '^gtest_shards: .*killing the program$' "$dir/ctest.log" | head -100 || true
    awk '/^gtest_shards: the program.s processes/ { shown = 1; print; next }
         shown && /^  / { print; next } { shown = 0 }' "$dir/ctest.log" | head -80 || true
    grep -A100 'The following tests FAILED' "$dir/ctest.log" || true
  done
  stage "FAILED:$failed"
  stage_table
  exit 1
fi
stage "all tests passed"
stage_table
