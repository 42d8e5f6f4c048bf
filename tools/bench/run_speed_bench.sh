#!/usr/bin/env bash
# The virtual module's own speed, in host instructions (never seconds):
#  - the TCP benchmark (net_bench tcp: a firmware socket through lwIP, the
#    packet-data path, the modem model and slirp, both ways): instructions
#    per byte each way from the difference of a 256 KiB and a 512 KiB run
#    with callgrind (large enough that the boot's own variation from run to
#    run stays a small part of the difference; 64 KiB and 128 KiB under
#    qemu, whose instruction log is slow),
#    split into the firmware's share (components/ and lwIP) and the
#    simulator's (sim/, libslirp, the C library and the rest);
#  - the simulator's cost of one kernel call and of one register access
#    (kernel_bench kcall / reg, 1000 against 2000 of them).
# Where 32-bit programs run natively (an empty host runner), callgrind counts
# and attributes the instructions. Where they run under qemu (the kernel has
# no 32-bit support), valgrind cannot run them at all: the programs then run
# through the host runner with qemu's single-step instruction log, and the
# log's symbols of the program are mapped to their source files (all code in
# shared libraries counts for the simulator). RUNS runs of each (3 with
# callgrind, 1 under qemu, which is slow) give the least count.
# The goals (firmware and simulator each at most 20 instructions per byte
# each way) are reported, and the run fails when one is missed.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
runner=$(cat "$build/host-runner.txt" 2>/dev/null || true)
ops=${OPS:-1000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
net=$build/tools/bench/net_bench
kernel=$build/tools/bench/kernel_bench

if [ -z "$runner" ]; then
  echo "counting with callgrind (32-bit programs run natively)"
  profile() { # OUT PROGRAM ARGS...
    local out=$1
    shift
    valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >"$out.log" 2>&1 || {
      cat "$out.log"
      return 1
    }
  }
  total() { awk '/^summary:/ { print $2 }' "$1"; }
  split_args=()
  runs=${RUNS:-3}
  n=${N:-262144}
else
  echo "counting with qemu's instruction log through the host runner ($runner)"
  profile() { # OUT PROGRAM ARGS...
    local out=$1
    shift
    $runner -singlestep -d nochain,exec -D /dev/stdout "$@" 2>/dev/null |
      awk '/^Trace/ { s = NF > 4 ? $5 : "?"; c[s]++ } END { for (s in c) print c[s], s }' >"$out"
  }
  total() { awk '{ t += $1 } END { print t }' "$1"; }
  split_args=(--qemu "$net")
  runs=${RUNS:-1}
  n=${N:-65536}
fi

# The host threads (models, slirp, the clock) do not run the same way twice:
# of RUNS runs of each size the one with the fewest instructions counts.
best() { # OUT PROGRAM ARGS...
  local out=$1 run
  shift
  profile "$out" "$@"
  for ((run = 1; run < runs; run++)); do
    profile "$out.again" "$@"
    if [ "$(total "$out.again")" -lt "$(total "$out")" ]; then
      mv "$out.again" "$out"
    fi
  done
}

best "$work/tcp.small" "$net" tcp "$n"
best "$work/tcp.large" "$net" tcp $((2 * n))
python3 "$here/instr_split.py" "${split_args[@]}" "$work/tcp.small" "$work/tcp.large" "$n" | tee "$work/split"

for op in kcall reg; do
  best "$work/$op.small" "$kernel" "$op" "$ops"
  best "$work/$op.large" "$kernel" "$op" $((2 * ops))
  a=$(total "$work/$op.small")
  b=$(total "$work/$op.large")
  what="kernel call"
  [ "$op" = reg ] && what="register access"
  echo "simulator: $(((b - a) / ops)) host instructions per $what"
done

awk '/^tcp: (firmware|simulator) / { if ($3 > 20) { print "goal missed: " $2 " above 20 instructions per byte"; bad = 1 } }
     END { exit bad }' "$work/split"
