#!/usr/bin/env bash
# Host instructions per byte of L2CAP payload: the workload carries N PDUs of
# 1000 bytes each way on one configured channel (the peer's in 256-byte ACL
# fragments, the module's cut to the controller's 256-byte ACL size), under
# qemu's single-step instruction log, for N and 2N; the difference over the
# 2 x 1000 x N extra bytes is the cost of one byte (start-up, the stack's
# set-up and the channel's opening cancel out). Then the memory one ACL link
# and one channel hold. The program runs under qemu-i386 on every host (it
# is the counter).
#   run_l2cap_bench.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
n=${N:-20}
bench=$build/components/bt/bench/bt_l2cap_bench
count() {
  qemu-i386 -singlestep -d nochain,exec -D /dev/stdout "$bench" "$@" 2>/dev/null | grep -c '^Trace'
}
qemu-i386 "$bench" run 2 | grep -q '^ok' || { echo "FAIL bt l2cap bench: the workload did not carry its data"; exit 1; }
a=$(count run "$n")
b=$(count run $((2 * n)))
awk -v a="$a" -v b="$b" -v n="$n" \
  'BEGIN { printf "bt l2cap %8.1f host instructions per payload byte (1000-byte PDUs, 256-byte ACL fragments)\n", (b - a) / (2 * 1000 * n) }'
qemu-i386 "$bench" memory
echo "PASS bt l2cap bench"
