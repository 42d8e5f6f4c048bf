#!/usr/bin/env bash
# Host instructions per "AT" round trip on UART1 (first byte in to the last
# byte of "OK" out), counted like run_kernel_bench.sh: N and 2N round trips
# under qemu's single-step instruction log, the difference divided by N.
set -euo pipefail
build=${1:-build}
n=${N:-20}
bench=$build/tools/bench/at_bench
count() {
  qemu-i386 -singlestep -d nochain,exec -D /dev/stdout "$bench" "$1" "$2" 2>/dev/null | grep -c '^Trace'
}
for ending in crlf cr; do
  a=$(count $ending $n)
  b=$(count $ending $((2 * n)))
  echo "AT round trip ($ending): $(( (b - a) / n )) instructions"
done
