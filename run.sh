#!/usr/bin/env bash
# Builds the virtual module when needed and starts it.
set -euo pipefail
cd "$(dirname "$0")"
./tools/setup.sh
# The compiler cache lives outside the checkout (ccache's own default), so a
# fresh clone on a machine that built before compiles from the cache; paths
# are hashed relative to the checkout so clones in other folders share it.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j "$(nproc)" --target virtual-module >/dev/null
runner=$(cat build/host-runner.txt 2>/dev/null || true)
exec $runner build/sim/module/virtual-module "$@"
