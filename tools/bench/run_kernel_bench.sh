#!/usr/bin/env bash
# Host instructions per kernel operation: each workload runs with N and 2N
# iterations under qemu's single-step instruction log; the difference of the
# two instruction counts divided by N is the cost of one operation (boot and
# set-up cancel out; the virtual clock makes both runs identical otherwise).
set -euo pipefail
build=${1:-build}
n=${N:-200}
bench=$build/tools/bench/kernel_bench
count() {
  qemu-i386 -singlestep -d nochain,exec -D /dev/stdout "$bench" "$1" "$2" 2>/dev/null | grep -c '^Trace'
}
for workload in event timer malloc; do
  a=$(count $workload $n)
  b=$(count $workload $((2 * n)))
  echo "$workload: $(( (b - a) / n )) instructions per operation"
done
