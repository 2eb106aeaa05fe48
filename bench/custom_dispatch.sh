#!/usr/bin/env bash
# What serving a model call on a custom endpoint adds over the built-in route: the gateway
# runs with 20 custom endpoints (openai-auto mounts at /team-01 .. /team-20) and one provider,
# the fake upstream answering every call with a short Chat Completions reply. wrk at
# concurrency 1 posts the same 1 KB Chat request to /v1/chat/completions and to the last
# mount, /team-20/v1/chat/completions (the router's miss, the fallback's match over all 20
# endpoints, then the same steps); the difference of the p99 latencies is the custom
# dispatch. Then requests per second of an unmatched path, answered 404 by the fallback,
# at concurrency 1 and 50.
#
#   make bench && bench/custom_dispatch.sh            # BUILD=build-bench DURATION=10s
set -euo pipefail

BUILD=${BUILD:-build-bench}
DURATION=${DURATION:-10s}
WARMUP=${WARMUP:-2s}
. "$(dirname "$0")/bench_lib.sh"
bench_prepare "$BUILD"  # machine line, temporary folder, clean-up of started programs
work=$home

cat >"$work/chat_reply.json" <<'JSON'
{"id":"chatcmpl-bench","object":"chat.completion","created":1,"model":"gpt-test","choices":[{"index":0,"message":{"role":"assistant","content":"Hello from the fake upstream."},"finish_reason":"stop"}],"usage":{"prompt_tokens":250,"completion_tokens":7,"total_tokens":257}}
JSON
"$BUILD/fake_upstream" --json "$work/chat_reply.json" --threads 2 >"$work/upstream.log" 2>&1 &
pids+=($!)
upstream=""
for _ in $(seq 200); do
  upstream=$(grep -m1 '^http://' "$work/upstream.log" || true)
  [ -n "$upstream" ] && break
  sleep 0.05
done
[ -n "$upstream" ] || { echo "fake upstream did not start:" >&2; cat "$work/upstream.log" >&2; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/home"
python3 - "$work/home/config.json" "$upstream" <<'PY'
import json, sys
path, upstream = sys.argv[1], sys.argv[2]
config = {
    "providers": [{"id": "fake", "baseUrl": upstream, "models": [{"id": "gpt-test"}]}],
    "endpointRouting": {"openai": {"defaults": {"completion": "fake:gpt-test"}}},
    "customEndpoints": [{"id": f"team-{i:02d}", "label": f"Team {i}",
                         "paths": [{"path": f"/team-{i:02d}", "protocol": "openai-auto"}]}
                        for i in range(1, 21)],
}
with open(path, "w") as f:
    json.dump(config, f, indent=2)
PY
QORA_HOME="$work/home" PORT="$port" "$BUILD/qora" >"$work/gateway.log" 2>&1 &
pids+=($!)
base="http://127.0.0.1:$port"
for _ in $(seq 100); do
  curl -sf "$base/health" >/dev/null 2>&1 && break
  sleep 0.1
done

bench_post_script "$work/post.lua" gpt-test 950
for path in /v1/chat/completions /team-20/v1/chat/completions; do
  code=$(curl -s -o "$work/check.txt" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data-binary '{"model":"gpt-test","messages":[{"role":"user","content":"hi"}]}' "$base$path")
  [ "$code" = 200 ] || { echo "$path answered $code: $(cat "$work/check.txt")" >&2; exit 1; }
done
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/no/such/path")" = 404 ] || { echo "no 404" >&2; exit 1; }

# Prints "p50_us p99_us requests_per_second" for one wrk run.
measure() {
  local url=$1 conns=$2 threads=$3 duration=$4
  shift 4
  wrk -t"$threads" -c"$conns" -d"$duration" --latency "$@" "$url" >"$work/wrk.txt"
  bench_wrk_figures "$work/wrk.txt"
}

echo "duration $DURATION"
measure "$base/v1/chat/completions" 1 1 "$WARMUP" -s "$work/post.lua" >/dev/null
measure "$base/team-20/v1/chat/completions" 1 1 "$WARMUP" -s "$work/post.lua" >/dev/null
read -r b50 b99 brps < <(measure "$base/v1/chat/completions" 1 1 "$DURATION" -s "$work/post.lua")
read -r c50 c99 crps < <(measure "$base/team-20/v1/chat/completions" 1 1 "$DURATION" -s "$work/post.lua")
echo "built-in /v1/chat/completions:        p50 ${b50}us p99 ${b99}us ${brps} req/s"
echo "custom /team-20/v1/chat/completions:  p50 ${c50}us p99 ${c99}us ${crps} req/s"
python3 -c "print(f'  added p50 {$c50-$b50:.0f}us, added p99 {$c99-$b99:.0f}us')"
for conns in 1 50; do
  threads=$((conns == 1 ? 1 : 2))
  measure "$base/no/such/path" "$conns" "$threads" "$WARMUP" >/dev/null 2>&1
  read -r n50 n99 nrps < <(measure "$base/no/such/path" "$conns" "$threads" "$DURATION" 2>/dev/null)
  echo "unmatched GET /no/such/path (404), concurrency $conns: p50 ${n50}us p99 ${n99}us ${nrps} req/s"
done
