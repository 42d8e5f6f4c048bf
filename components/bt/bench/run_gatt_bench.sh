#!/usr/bin/env bash
# GATT notifications: the workload sends N notifications of 244 bytes
# (ATT_MTU 247) from the module's server, one ACL credit back per packet,
# under qemu's single-step instruction log, for N and 2N; the difference
# over the N extra notifications is the cost of one notification and of one
# value byte (start-up, the connection and the subscription cancel out).
# Then the notifications per second of host time the stack sustains, run
# through the host runner. qemu-i386 is the counter on every host.
#   run_gatt_bench.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
n=${N:-200}
bench=$build/components/bt/bench/bt_gatt_bench
runner=$(cat "$build/host-runner.txt" 2>/dev/null || true)
count() {
  qemu-i386 -singlestep -d nochain,exec -D /dev/stdout "$bench" "$@" 2>/dev/null | grep -c '^Trace'
}
qemu-i386 "$bench" run 2 | grep -q '^ok' || { echo "FAIL bt gatt bench: the notifications did not go out whole"; exit 1; }
a=$(count run "$n")
b=$(count run $((2 * n)))
awk -v a="$a" -v b="$b" -v n="$n" \
  'BEGIN { printf "bt gatt %8.0f host instructions per notification, %6.1f per value byte (244-byte values)\n", (b - a) / n, (b - a) / (244 * n) }'
# shellcheck disable=SC2086
$runner "$bench" rate 20000 | grep -E '^(ok|bt gatt)'
echo "PASS bt gatt bench"
