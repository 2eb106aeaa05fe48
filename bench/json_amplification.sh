#!/usr/bin/env bash
# The release gateway against JSON of many tiny values, which nlohmann's tree would hold at
# 20 to 30 times its size: peak and settled resident size, and how long each request takes.
# Not run by CTest.
#
#   1. a 60 MB provider reply of empty objects, to an Anthropic client (converted: a 502) and
#      to a Chat client (relayed as it is); then three converted ones at once
#      (target: each ends within 1 s, peak RSS under 300 MB); the fake provider's own time for
#      the same reply, straight from curl, comes first
#   2. eight client bodies of empty arrays just under the 10 MiB body limit at once: a 400 each
#      (target: peak RSS under 500 MB)
# After each, the resident size SETTLE seconds later beside the one before (target: within
# 20 MB), and the CPU time the workers and the log writer's threads took for the step. The peak
# is VmHWM, reset before each step.
#
#   make bench && bench/json_amplification.sh    # BUILD=build-bench SETTLE=10
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh

BUILD=${BUILD:-build-bench}
SETTLE=${SETTLE:-10}
bench_prepare "$BUILD"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); affinity mask: $(nproc) cores"

python3 - "$home" <<'PY'
import sys
home = sys.argv[1]
def repeated(head, item, tail, size):
    count = (size - len(head) - len(tail) + 1) // (len(item) + 1)
    return head + ",".join([item] * count) + tail
with open(home + "/reply.json", "w") as f:
    f.write(repeated('{"id":"c1","object":"chat.completion","choices":[', "{}", "]}", 60 * 1000 * 1000))
with open(home + "/body.json", "w") as f:
    f.write(repeated('{"model":"gpt-bench","messages":[', "[]", "]}", 10 * 1024 * 1024 - 16))
PY
echo "provider reply: $(stat -c %s "$home/reply.json") bytes; client body: $(stat -c %s "$home/body.json") bytes"

"$BUILD/fake_upstream" --threads 4 --json "$home/reply.json" >"$home/upstream.log" 2>&1 &
pids+=($!)
upstream=$(url_of "$home/upstream.log")
bench_chat_gateway "$BUILD/qora" "$upstream" gpt-bench
echo "gateway pid $qora_pid; database in $home"

status_kb() { awk -v key="$1:" '$1 == key {print $2}' /proc/"$qora_pid"/status; }
reset_peak() { echo 5 >/proc/"$qora_pid"/clear_refs; }
# CPU milliseconds the gateway's threads whose names start with PREFIX have used so far
# (load-insensitive, unlike the times curl reports on a shared machine).
cpu_ms() {
  cat /proc/"$qora_pid"/task/*/stat 2>/dev/null |
    awk -v prefix="($1" -v hz="$(getconf CLK_TCK)" 'index($2, prefix) == 1 {s += $14 + $15} END {printf "%d", s * 1000 / hz}'
}

# Sends COUNT requests at once to PATH with the body in FILE; prints each one's status and
# time, then the peak and, SETTLE seconds later, the resident size.
step() {
  local name=$1 path=$2 file=$3 count=$4
  local before workers writer
  before=$(status_kb VmRSS)
  workers=$(cpu_ms worker)
  writer=$(cpu_ms log-)
  reset_peak
  echo "== $name"
  for i in $(seq "$count"); do
    curl -s -o "$home/reply.$i" -w "  status %{http_code} in %{time_total}s, reply %{size_download} bytes\n" \
      -H 'Content-Type: application/json' --data-binary @"$file" "$gateway$path" &
  done
  wait_clients
  echo "  reply: $(head -c 160 "$home/reply.1")"
  echo "  RSS before $before kB, peak $(status_kb VmHWM) kB, at the end $(status_kb VmRSS) kB"
  echo "  CPU of the workers until the last reply: $(( $(cpu_ms worker) - workers )) ms"
  sleep "$SETTLE"
  local settled
  settled=$(status_kb VmRSS)
  echo "  CPU of the log writer's threads by then: $(( $(cpu_ms log-) - writer )) ms"
  echo "  RSS ${SETTLE}s later: $settled kB, $(( (settled - before) / 1024 )) MB from before (target within 20 MB)"
}
# Waits for the clients only (the fake upstream and the gateway run on).
wait_clients() { for job in $(jobs -p); do [[ " ${pids[*]} " == *" $job "* ]] || wait "$job"; done; }

printf '{"model":"gpt-bench","max_tokens":64,"messages":[{"role":"user","content":"hi"}]}' >"$home/anthropic.json"
printf '{"model":"gpt-bench","messages":[{"role":"user","content":"hi"}]}' >"$home/chat.json"
# The fake provider alone, straight from curl: what the gateway adds to each step below is its
# time beyond this.
provider_alone() {
  local count=$1
  echo "== the fake provider alone, $count at once"
  for _ in $(seq "$count"); do
    curl -s -o /dev/null -w "  status %{http_code} in %{time_total}s, reply %{size_download} bytes\n" \
      -H 'Content-Type: application/json' -H 'Authorization: Bearer sk-upstream' --data-binary @"$home/chat.json" \
      "$upstream/v1/chat/completions" &
  done
  wait_clients
}
provider_alone 1
provider_alone 3
step "1a. 60 MB reply of empty objects, converted for an Anthropic client" /v1/messages "$home/anthropic.json" 1
step "1b. the same reply relayed to a Chat client" /v1/chat/completions "$home/chat.json" 1
step "1c. three converted at once" /v1/messages "$home/anthropic.json" 3
step "2. eight client bodies of empty arrays at once" /v1/chat/completions "$home/body.json" 8
echo "request log: $(bench_request_log "$home/qora/qora.db" 2>/dev/null || echo unavailable)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
