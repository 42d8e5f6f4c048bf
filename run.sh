#!/usr/bin/env bash
# Builds the virtual module when needed and starts it.
set -euo pipefail
cd "$(dirname "$0")"
./tools/setup.sh
export CCACHE_DIR=${CCACHE_DIR:-$PWD/.ccache}
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j "$(nproc)" --target virtual-module >/dev/null
runner=$(cat build/host-runner.txt 2>/dev/null || true)
exec $runner build/sim/module/virtual-module "$@"
