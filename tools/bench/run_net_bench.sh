#!/usr/bin/env bash
# Packet-data throughput: bytes per second of a firmware TCP socket talking
# to an echo server on the host's loopback through the whole path, beside a
# memcpy of the same bytes; then host instructions per byte of each, from
# the difference of two runs (N and 2N bytes) under qemu's single-step
# instruction log (start-up cancels out). The instruction count covers every
# thread of the process: the firmware, the modem model and slirp.
set -euo pipefail
build=${1:-build}
n=${N:-65536}
bench=$build/tools/bench/net_bench
# The throughput run goes through the build's host runner (qemu-i386 where
# the kernel runs no 32-bit programs); the counts below are qemu's anyway.
runner=$(cat "$build/host-runner.txt" 2>/dev/null || true)
for workload in tcp memcpy; do
  $runner "$bench" $workload $((8 << 20))
done
count() {
  qemu-i386 -singlestep -d nochain,exec -D /dev/stdout "$bench" "$1" "$2" 2>/dev/null | grep -c '^Trace'
}
for workload in tcp memcpy; do
  a=$(count $workload $n)
  b=$(count $workload $((2 * n)))
  awk -v w="$workload" -v a="$a" -v b="$b" -v n="$n" \
    'BEGIN { printf "%s: %.2f host instructions per byte (each way)\n", w, (b - a) / n }'
done
