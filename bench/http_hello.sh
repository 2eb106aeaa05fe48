#!/usr/bin/env bash
# Loads the hello route of the HTTP server on 127.0.0.1 for 10 s with 50
# connections: HTTP/1.1 with wrk, then HTTP/2 (prior knowledge) with h2load.
# The server runs on 2 threads. Prints requests/s and p50/p99 latency of each.
#
#   bash bench/http_hello.sh            # builds build-bench first (make bench)
#   SERVER=path/to/bench_http_hello_server bash bench/http_hello.sh
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-50}
SERVER_THREADS=${SERVER_THREADS:-2}
CLIENT_THREADS=${CLIENT_THREADS:-2}
SERVER=${SERVER:-build-bench/bench_http_hello_server}

if [ ! -x "$SERVER" ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORA_TESTS=ON -DQORA_BENCH=ON >/dev/null
  cmake --build build-bench -j 4 --target bench_http_hello_server >/dev/null
fi

work=$(mktemp -d)
"$SERVER" "$SERVER_THREADS" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  grep -q '^port ' "$work/server.out" && break
  sleep 0.05
done
port=$(awk '/^port /{print $2}' "$work/server.out")
[ -n "$port" ] || { echo "server did not start: $(cat "$work/server.err")" >&2; exit 1; }
url="http://127.0.0.1:$port/hello"

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "server: $SERVER_THREADS threads; load: ${DURATION}s, $CONNECTIONS connections, $CLIENT_THREADS client threads"

wrk -t"$CLIENT_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$url" >"$work/wrk.out"
rps=$(awk '/^Requests\/sec:/{print $2}' "$work/wrk.out")
p50=$(awk '$1=="50%"{print $2}' "$work/wrk.out")
p99=$(awk '$1=="99%"{print $2}' "$work/wrk.out")
echo "HTTP/1.1 (wrk):   $rps requests/s, p50 $p50, p99 $p99"

# h2load logs each request's duration in microseconds (third column).
h2load -t"$CLIENT_THREADS" -c"$CONNECTIONS" -m 10 -D "$DURATION" --log-file="$work/h2.log" "$url" >"$work/h2.out"
h2rps=$(sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' "$work/h2.out")
read -r h2p50 h2p99 < <(awk '{print $3}' "$work/h2.log" | sort -n | awk '{v[NR]=$1} END {
  if (NR == 0) { print "n/a n/a"; exit }
  i50 = int(NR * 0.50); if (i50 < 1) i50 = 1
  i99 = int(NR * 0.99); if (i99 < 1) i99 = 1
  printf "%.2fms %.2fms\n", v[i50] / 1000, v[i99] / 1000 }')
echo "HTTP/2 (h2load, 10 streams a connection): $h2rps requests/s, p50 $h2p50, p99 $h2p99"
grep -E '^requests:' "$work/h2.out" | sed 's/^/  h2load /'
