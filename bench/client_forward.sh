#!/usr/bin/env bash
# What the outbound client adds to a proxied call: wrk sends a 1 KB JSON POST to the fake
# upstream directly, then to bench_client_forward, which forwards it through http::Client
# to the same upstream and relays the answer. Reports p50/p99 latency and requests per
# second at concurrency 1 and 50, the added latency and the throughput ratio.
#
#   make bench && bench/client_forward.sh            # BUILD=build-bench DURATION=10s
set -euo pipefail

BUILD=${BUILD:-build-bench}
DURATION=${DURATION:-10s}
WARMUP=${WARMUP:-2s}
UPSTREAM_THREADS=${UPSTREAM_THREADS:-2}
FORWARD_THREADS=${FORWARD_THREADS:-2}
. "$(dirname "$0")/bench_lib.sh"
bench_prepare "$BUILD"  # machine line, temporary folder, clean-up of started programs
work=$home

"$BUILD/fake_upstream" --threads "$UPSTREAM_THREADS" >"$work/upstream.log" 2>&1 &
pids+=($!)
upstream=$(url_of "$work/upstream.log")
"$BUILD/bench_client_forward" --upstream "$upstream/v1/messages" --threads "$FORWARD_THREADS" \
  >"$work/forward.log" 2>&1 &
pids+=($!)
forwarder=$(url_of "$work/forward.log")

bench_post_script "$work/post.lua" claude-test 930

# Prints "p50_us p99_us requests_per_second" for one wrk run.
measure() {
  local url=$1 conns=$2 threads=$3 duration=${4:-$DURATION}
  wrk -t"$threads" -c"$conns" -d"$duration" --latency -s "$work/post.lua" "$url" >"$work/wrk.txt"
  bench_wrk_figures "$work/wrk.txt"
}

echo "duration $DURATION"
for conns in 1 50; do
  threads=$((conns == 1 ? 1 : 2))
  measure "$upstream/v1/messages" "$conns" "$threads" "$WARMUP" >/dev/null  # warm-up of both paths
  measure "$forwarder/forward" "$conns" "$threads" "$WARMUP" >/dev/null
  read -r d50 d99 drps < <(measure "$upstream/v1/messages" "$conns" "$threads")
  read -r f50 f99 frps < <(measure "$forwarder/forward" "$conns" "$threads")
  echo "concurrency $conns: direct p50 ${d50}us p99 ${d99}us ${drps} req/s | forwarded p50 ${f50}us p99 ${f99}us ${frps} req/s"
  python3 -c "print(f'  added p50 {$f50-$d50:.0f}us, added p99 {$f99-$d99:.0f}us, throughput ratio {$frps/$drps:.2f}')"
done
