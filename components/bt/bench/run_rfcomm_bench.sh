#!/usr/bin/env bash
# Host instructions per byte of RFCOMM payload: the workload carries N
# frames of 500 bytes (the stack's largest) each way on one credit-based channel (L2CAP MTU 1000)
# under qemu's single-step instruction log, for N and 2N; the difference
# over the 2 x 500 x N extra bytes is the cost of one byte (start-up and the
# channel's opening cancel out). The count includes the scripted peer's own
# work: building its frames and copying what the module sent. qemu-i386 is
# the counter on every host.
#   run_rfcomm_bench.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
n=${N:-20}
bench=$build/components/bt/bench/bt_rfcomm_bench
count() {
  qemu-i386 -singlestep -d nochain,exec -D /dev/stdout "$bench" "$@" 2>/dev/null | grep -c '^Trace'
}
qemu-i386 "$bench" run 2 | grep -q '^ok' || { echo "FAIL bt rfcomm bench: the workload did not carry its data"; exit 1; }
a=$(count run "$n")
b=$(count run $((2 * n)))
awk -v a="$a" -v b="$b" -v n="$n" \
  'BEGIN { printf "bt rfcomm %8.1f host instructions per payload byte (500-byte frames, credit-based flow)\n", (b - a) / (2 * 500 * n) }'
echo "PASS bt rfcomm bench"
