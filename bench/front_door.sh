#!/usr/bin/env bash
# The front cost of every proxied request, measured from outside with wrk at concurrency 1:
# POST /v1/messages/count_tokens with a 1 KB body and a presented key (key lookup on the
# blocking pool, body read within the limit, JSON parse, estimate, counted reply) against
# GET /health on the same release binary. The difference of the p99 latencies is what the
# front door adds. The presented key is unknown, so the key check does both of its lookups
# (the wildcard row and the key hash) before the wildcard key answers.
#
#   bench/front_door.sh build-bench/qora [seconds]
set -euo pipefail

binary="$1"
seconds="${2:-10}"
home="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

echo "machine: $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), $(nproc) threads"
QORA_HOME="$home" PORT="$port" "$binary" >"$home/out.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.1
done

body="$(python3 -c 'import json; print(json.dumps({"model":"claude-sonnet-4-5","max_tokens":1024,"messages":[{"role":"user","content":"x"*930}]}))')"
cat >"$home/count_tokens.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer sk-qora-benchmarkbenchmarkbenchmarkbenc"
LUA
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Authorization: Bearer sk-qora-x' -d "$body" \
  "http://127.0.0.1:$port/v1/messages/count_tokens")" = 200 ] || { echo "count_tokens refused" >&2; exit 1; }
echo "body: ${#body} bytes"

run() {
  wrk -t1 -c1 -d"${seconds}s" --latency "$@" | tee /dev/stderr | awk '/ 99%/ {print $2}'
}
# Warm-up, then the two measured runs.
wrk -t1 -c1 -d2s -s "$home/count_tokens.lua" "http://127.0.0.1:$port/v1/messages/count_tokens" >/dev/null
echo "--- GET /health"
health="$(run "http://127.0.0.1:$port/health")"
echo "--- POST /v1/messages/count_tokens"
tokens="$(run -s "$home/count_tokens.lua" "http://127.0.0.1:$port/v1/messages/count_tokens")"
echo "p99 /health: $health   p99 count_tokens: $tokens"
