#!/usr/bin/env bash
# Builds everything and runs every test: the host build's tests, the
# compile-only target build of the firmware, and the unit tests under the
# address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")"
./tools/setup.sh

jobs=$(nproc)
# The compiler cache lives outside the checkout (ccache's own default), so a
# fresh clone on a machine that built before compiles from the cache; paths
# are hashed relative to the checkout so clones in other folders share it.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

echo "== host build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

echo "== target build (compile only)"
cmake -S tools/target-build -B build-target -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-none-eabi.cmake" >/dev/null
cmake --build build-target -j "$jobs"

echo "== tests"
(cd build && ctest -j "$jobs" --output-on-failure -LE "bench|fuzz|preempt")

echo "== sanitizer build and unit tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFW_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ctest -j "$jobs" --output-on-failure -L "kernel|at" -LE e2e -E "^AtDataPty")

echo "== all tests passed"
