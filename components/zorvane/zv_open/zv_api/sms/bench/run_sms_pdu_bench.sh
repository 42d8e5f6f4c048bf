#!/usr/bin/env bash
# Host instructions to encode one message of each kind (text to its
# SMS-SUBMIT PDUs) and to decode one (an SMS-DELIVER to the record): each
# workload runs for N and 2N messages under qemu's single-step instruction
# log, and the difference over N is one message's count (start-up cancels
# out). The decode workload builds its PDU once, so its start-up cancels too.
# The program runs under qemu-i386 on every host (it is the counter).
#   run_sms_pdu_bench.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
n=${N:-50}
bench=$build/components/zorvane/zv_open/zv_api/sms/bench/sms_pdu_bench
count() {
  qemu-i386 -singlestep -d nochain,exec -D /dev/stdout "$bench" "$@" 2>/dev/null | grep -c '^Trace'
}
for kind in $(qemu-i386 "$bench" list); do
  for op in encode decode; do
    qemu-i386 "$bench" "$op" "$kind" 1 || { echo "FAIL sms pdu bench: $op $kind"; exit 1; }
    a=$(count "$op" "$kind" "$n")
    b=$(count "$op" "$kind" $((2 * n)))
    awk -v a="$a" -v b="$b" -v n="$n" -v op="$op" -v kind="$kind" \
      'BEGIN { printf "sms pdu %s %-12s %8.0f host instructions per message\n", op, kind, (b - a) / n }'
  done
done
echo "PASS sms pdu bench"
