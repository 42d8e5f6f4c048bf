#!/usr/bin/env bash
# The HTTPS client's cost in host instructions (never seconds):
#  - an HTTPS download through the module (TLS included) and a plain HTTP one,
#    per byte, from the difference of an N-byte and a 2N-byte download from
#    nginx (the boot, the connection and the handshake cancel out), beside
#    the socket path's 162 instructions per byte;
#  - one TLS handshake (with its small GET), ECDHE-RSA-2048 and
#    ECDHE-ECDSA-P256 against `openssl s_server`, from 1 and 3 connections;
#    beside openssl's own client on the same machine (`openssl s_time -new`
#    against the same servers, instructions per connection), as a ratio.
# Counted with callgrind where 32-bit programs run natively, with qemu's
# instruction log through the host runner where they do not.
#   run_https_bench.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runner=$(cat "$build/host-runner.txt" 2>/dev/null || true)
bench=$build/components/zorvane/applications/http/bench/http_bench
n=${N:-131072}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for tool in openssl nginx valgrind; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "FAIL https bench: $tool is missing"; exit 1; }
done

count() { # ENV... -- the workload's host instructions
  if [ -z "$runner" ]; then
    env "$@" valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$bench" >"$work/run.log" 2>&1 ||
      { cat "$work/run.log" >&2; return 1; }
    grep -q '^ok' "$work/run.log" || { cat "$work/run.log" >&2; return 1; }
    awk '/^summary:/ { print $2 }' "$work/cg.out"
  else
    env "$@" $runner -singlestep -d nochain,exec -D /dev/stdout "$bench" 2>/dev/null | grep -c '^Trace'
  fi
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Downloads.
for mode in http https; do
  a=$(count BENCH_MODE=$mode BENCH_BYTES=$n)
  b=$(count BENCH_MODE=$mode BENCH_BYTES=$((2 * n)))
  per=$(awk -v a="$a" -v b="$b" -v n="$n" 'BEGIN { printf "%.1f", (b - a) / n }')
  eval "per_$mode=$per"
  printf "%-5s download %8s host instructions per byte\n" "$mode" "$per"
done
awk -v s="$per_https" -v h="$per_http" 'BEGIN {
  printf "https against http: %.2fx; against the socket path (162 per byte): %.2fx\n", s / h, s / 162 }'

# Handshakes.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/rsa.key" -out "$work/rsa.crt" -days 2 -subj /CN=10.0.2.2 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ec.key" -out "$work/ec.crt" \
  -days 2 -subj /CN=10.0.2.2 2>/dev/null
for kind in rsa ec; do
  port=$(free_port)
  (cd "$work" && exec openssl s_server -quiet -www -tls1_2 -accept "$port" -cert "$kind.crt" -key "$kind.key" \
     >/dev/null 2>&1) &
  pids+=($!)
  for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.1; done
  a=$(count BENCH_MODE=handshake BENCH_PORT="$port" BENCH_COUNT=1)
  b=$(count BENCH_MODE=handshake BENCH_PORT="$port" BENCH_COUNT=3)
  module=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.0f", (b - a) / 2 }')
  # openssl's client for 2 s and for 4 s: the difference of instructions over
  # the difference of connections leaves its start-up out.
  ossl() { # SECONDS -> "connections instructions"
    valgrind --tool=callgrind --callgrind-out-file="$work/ossl.out" openssl s_time -connect 127.0.0.1:"$port" -new \
      -time "$1" >"$work/ossl.log" 2>&1 || true
    echo "$(awk '/connections in/ { print $1; exit }' "$work/ossl.log") $(awk '/^summary:/ { print $2 }' "$work/ossl.out")"
  }
  read -r c1 t1 <<<"$(ossl 2)"
  read -r c2 t2 <<<"$(ossl 4)"
  name=$([ "$kind" = rsa ] && echo "ECDHE-RSA-2048" || echo "ECDHE-ECDSA-P256")
  if [ -n "$c1" ] && [ -n "$c2" ] && [ "$c2" -gt "$c1" ]; then
    awk -v m="$module" -v t1="$t1" -v t2="$t2" -v c1="$c1" -v c2="$c2" -v k="$name" 'BEGIN {
      o = (t2 - t1) / (c2 - c1)
      printf "%-17s handshake: module %.0f, openssl s_time %.0f host instructions per connection: %.2fx\n", k, m, o, m / o }'
  else
    printf "%-17s handshake: module %s host instructions per connection (openssl s_time gave no count)\n" "$name" "$module"
  fi
done
echo "PASS https bench"
