#!/usr/bin/env bash
# Hostile clients against the release gateway on 127.0.0.1 (with its default limits), the
# clients of bench/hostile_clients.py:
#
#   (a) HTTP/2 header blocks far past the header cap, FRAMES frames of 16 KB of one-byte
#       references to a 4000-byte table entry: the gateway's CPU time per frame (target: under
#       1 ms), and GET /health on 4 other connections alone and during the bomb (p50, p99)
#   (b) a model request whose body comes one byte every 5 s, over HTTP/1.1 and HTTP/2 at once:
#       when and how the gateway ends each (target: within 40 s, with 408), and the request log
#       (target: no row, as nothing reached the provider)
#
# Not run by CTest.
#
#   make bench && bench/hostile_clients.sh       # BUILD=build-bench FRAMES=900
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh

BUILD=${BUILD:-build-bench}
FRAMES=${FRAMES:-900}
bench_prepare "$BUILD"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

echo '{"id":"c","object":"chat.completion","created":1,"model":"m","choices":[]}' >"$home/completion.json"
"$BUILD/fake_upstream" --json "$home/completion.json" >"$home/upstream.log" 2>&1 &
pids+=($!)
upstream=$(url_of "$home/upstream.log")

bench_chat_gateway "$BUILD/qora" "$upstream" m
port=${gateway##*:}
echo "gateway pid $qora_pid ($(nproc) workers); upstream $upstream"

python3 bench/hostile_clients.py bomb "$port" "$qora_pid" "$FRAMES"

python3 bench/hostile_clients.py trickle "$port" /v1/chat/completions h1 &
h1=$!
python3 bench/hostile_clients.py trickle "$port" /v1/chat/completions h2 &
h2=$!
wait "$h1" "$h2"
# A request that reached the provider leaves a row in the request log.
echo "trickle: request log: $(bench_request_log "$home/qora/data/gateway.db")"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
