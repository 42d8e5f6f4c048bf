#!/usr/bin/env bash
# Host instructions per RPC operation: each workload runs with N and 2N
# iterations under qemu's single-step instruction log; the difference of the
# two counts divided by N is the cost of one operation (boot, set-up and the
# modem model's start cancel out; the virtual clock makes both runs the same
# otherwise). The count covers every thread of the process: the firmware's
# and the modem model's.
set -euo pipefail
build=${1:-build}
n=${N:-200}
bench=$build/components/rpc/bench/rpc_bench
count() {
  qemu-i386 -singlestep -d nochain,exec -D /dev/stdout "$bench" "$1" "$2" 2>/dev/null | grep -c '^Trace'
}
for workload in call event; do
  a=$(count $workload $n)
  b=$(count $workload $((2 * n)))
  echo "$workload: $(( (b - a) / n )) instructions per operation"
done
