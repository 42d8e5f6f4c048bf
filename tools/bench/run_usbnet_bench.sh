#!/usr/bin/env bash
# USB network throughput: frames per second and bytes per second of UDP
# datagrams from a USB host (on the controller model) through ECM and the
# pass-through session to an echo server on the host's loopback and back;
# then host instructions per byte from the difference of two runs (N and 2N
# bytes) under qemu's single-step instruction log (start-up cancels out). The
# count covers every thread of the process: the firmware, the controller and
# modem models and slirp.
set -euo pipefail
build=${1:-build}
n=${N:-140000}
bench=$build/tools/bench/usbnet_bench
# The throughput run goes through the build's host runner (qemu-i386 where
# the kernel runs no 32-bit programs); the counts below are qemu's anyway.
runner=$(cat "$build/host-runner.txt" 2>/dev/null || true)
$runner "$bench" $((4 << 20))
count() {
  qemu-i386 -singlestep -d nochain,exec -D /dev/stdout "$bench" "$1" 2>/dev/null | grep -c '^Trace'
}
a=$(count $n)
b=$(count $((2 * n)))
awk -v a="$a" -v b="$b" -v n="$n" \
  'BEGIN { printf "usb: %.2f host instructions per byte (each way)\n", (b - a) / n }'
