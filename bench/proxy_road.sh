#!/usr/bin/env bash
# What the proxy road adds to a model request, measured from outside with wrk: the same POST
# sent directly to the fake upstream and through the release gateway to that fake, on
# loopback, with the request log on and payload storage on (the defaults: every request gets
# its row, its stored key text, the client and upstream bodies, completion, daily metrics and
# key usage). The fake answers every POST with one canned Chat completion.
#
#   (a) a 1 KB Chat request to a Chat provider, concurrency 1: added p50 (target <= 100 us) and
#       added p99 (target <= 300 us), with the direct p99 beside it
#   (b) a ~200 KB Anthropic request translated to Chat, concurrency 1: added p50 (target <= 2 ms)
#   (c) the 1 KB Chat request at concurrency 50: gateway throughput as a share of direct
#       (target >= 40%)
#
# Each pair runs REPEAT times, direct and gateway alternating; the medians are compared.
# With PERF_DIR set, the gateway's first measured run of each case is recorded there with
# `perf record` (DWARF call graphs; read with `perf report -i DIR/a.data --no-children`).
# Each gateway run also reports its CPU time and context switches per request (all threads,
# the log writer included), which a busy machine disturbs less than the latencies.
# Every (b) request stores ~400 KB of payloads, so keep SECONDS_LARGE short or put the
# temporary home on a roomy file system (TMPDIR=...). CASES picks the cases ("a b c"); CONFIG
# is JSON merged into the gateway's config.json, to compare a setting (for example
# CONFIG='{"storeRequestPayloads":false}'). Not run by CTest.
#
# With CALLGRIND=1 the gateway runs under valgrind's callgrind instead and cases (a) and (b)
# report the instructions it executes per request, one request at a time (REQUESTS of them,
# default 30): all its threads, then its workers and its log writer apart. Unlike the
# latencies, these figures hardly move with the machine's load. Needs valgrind.
#
#   make bench && bench/proxy_road.sh       # BUILD=build-bench SECONDS_SMALL=10 SECONDS_LARGE=5 REPEAT=3
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh

BUILD=${BUILD:-build-bench}
SECONDS_SMALL=${SECONDS_SMALL:-10}
SECONDS_LARGE=${SECONDS_LARGE:-5}
REPEAT=${REPEAT:-3}
UPSTREAM_THREADS=${UPSTREAM_THREADS:-2}
CASES=${CASES:-a b c}
CONFIG=${CONFIG:-"{}"}
bench_prepare "$BUILD"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# The canned Chat completion, the request bodies and their wrk scripts.
python3 - "$home" <<'PY'
import json, sys
home = sys.argv[1]

completion = {"id": "chatcmpl-bench", "object": "chat.completion", "created": 1700000000, "model": "gpt-bench",
              "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello from the fake upstream."},
                           "finish_reason": "stop"}],
              "usage": {"prompt_tokens": 12, "completion_tokens": 7, "total_tokens": 19}}
with open(f"{home}/completion.json", "w") as f:
    json.dump(completion, f, separators=(",", ":"))

small = {"model": "gpt-bench", "max_tokens": 256, "messages": [{"role": "user", "content": "x" * 950}]}

lines = ["    for (size_t i = 0; i < items.size(); ++i) total += items[i].weight;\n",
         "// Returns the cached entry when the key was seen before, else computes it.\n",
         "  if (!result) return context(std::move(result), \"reading {}\", path);\n",
         "def handle(request):\n    return json.dumps({\"ok\": True, \"id\": request.id})\n",
         "  \u4e16\u754c: the quick brown fox jumps over the lazy dog.\n"]
def filler(size, seed):
    out, i = "", seed
    while len(out) < size:
        out += lines[i % len(lines)]
        i += 1
    return out[:size]

# A coding-client turn deep into a session: system blocks, 40 tools, text, tool calls and
# tool results holding file contents.
tools = [{"name": f"tool_{t}", "description": filler(600, t),
          "input_schema": {"type": "object", "properties": {"path": {"type": "string"}, "limit": {"type": "integer"}},
                           "required": ["path"]}} for t in range(40)]
messages = [{"role": "user", "content": "Fix the failing test in the parser."}]
turn = 0
while len(json.dumps(messages)) < 150_000:
    messages.append({"role": "assistant", "content": [
        {"type": "text", "text": filler(200, turn)},
        {"type": "tool_use", "id": f"toolu_{turn}", "name": f"tool_{turn % 40}", "input": {"path": f"/src/f{turn}.cc"}}]})
    messages.append({"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": f"toolu_{turn}", "content": filler(2400, turn)}]})
    turn += 1
messages.append({"role": "user", "content": "Now run the tests again."})
large = {"model": "gpt-bench", "max_tokens": 32000, "system": [
    {"type": "text", "text": "You are a coding assistant."},
    {"type": "text", "text": filler(12000, 1), "cache_control": {"type": "ephemeral"}}],
    "tools": tools, "messages": messages}

def wrk_script(name, body):
    text = json.dumps(body, separators=(",", ":"), ensure_ascii=False)
    assert "]==]" not in text
    with open(f"{home}/{name}.lua", "w") as f:
        f.write('wrk.method = "POST"\n')
        f.write('wrk.headers["Content-Type"] = "application/json"\n')
        f.write("wrk.body = [==[" + text + "]==]\n")
    with open(f"{home}/{name}.json", "w") as f:
        f.write(text)
    print(f"{name} request body: {len(text.encode())} bytes", file=sys.stderr)

wrk_script("small", small)
wrk_script("large", large)
PY

"$BUILD/fake_upstream" --threads "$UPSTREAM_THREADS" --json "$home/completion.json" >"$home/upstream.log" 2>&1 &
pids+=($!)
upstream=$(url_of "$home/upstream.log")

port=$(bench_free_port)
mkdir -p "$home/qora"
python3 - "$home/qora/config.json" "$port" "$upstream" "$CONFIG" <<'PY'
import json, sys
path, port, upstream = sys.argv[1], int(sys.argv[2]), sys.argv[3]
config = {"http": {"enabled": True, "port": port, "host": "127.0.0.1"},
          "providers": [{"id": "chat", "label": "Chat provider", "baseUrl": upstream + "/v1", "apiKey": "sk-upstream",
                         "type": "openai", "models": [{"id": "gpt-bench"}], "defaultModel": "gpt-bench"}]}
config.update(json.loads(sys.argv[4]))
with open(path, "w") as f:
    json.dump(config, f, indent=2)
PY
gateway="http://127.0.0.1:$port"
if [ "${CALLGRIND:-0}" = 1 ]; then
  command -v valgrind >/dev/null || { echo "CALLGRIND=1 needs valgrind" >&2; exit 1; }
  mkdir -p "$home/callgrind"
  bench_start_gateway "$BUILD/qora" "$home/qora" "$gateway" "$home/qora.log" \
    valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$home/callgrind/out.%p"
else
  bench_start_gateway "$BUILD/qora" "$home/qora" "$gateway" "$home/qora.log"
fi
pids+=("$qora_pid")
echo "gateway pid $qora_pid; upstream $upstream; gateway $gateway; threads: gateway one per core, fake $UPSTREAM_THREADS; config changes: $CONFIG"

# Both roads must answer 200 before anything is measured.
check() {
  local url=$1 body=$2
  local code
  code=$(curl -s -o "$home/answer.json" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data-binary "@$home/$body.json" "$url")
  [ "$code" = 200 ] || { echo "$url answered $code: $(head -c 300 "$home/answer.json")" >&2; exit 1; }
}
check "$upstream/v1/chat/completions" small
check "$gateway/v1/chat/completions" small
check "$gateway/v1/messages" large
grep -q '"type":"message"' "$home/answer.json" || { echo "no Anthropic message from /v1/messages" >&2; exit 1; }

# Under callgrind: the instructions per request of REQUESTS requests to URL with BODY, sent one
# at a time after the counts are zeroed, from the dump that follows them (one file per thread;
# a thread is a worker or the log writer by the functions its file names).
count_instructions() {
  local label=$1 url=$2 body=$3 requests=${REQUESTS:-30}
  callgrind_control -z "$qora_pid" >/dev/null 2>&1
  for _ in $(seq "$requests"); do
    curl -s -o /dev/null -H 'Content-Type: application/json' --data-binary "@$home/$body.json" "$url"
  done
  callgrind_control -d "$qora_pid" >/dev/null 2>&1
  python3 - "$home/callgrind" "$qora_pid" "$requests" "$label" <<'PY'
import glob, os, re, sys
folder, pid, n, label = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
dumps = {}
for path in glob.glob(f"{folder}/out.{pid}.*-*"):
    part = int(re.search(r"\.(\d+)-\d+$", path).group(1))
    dumps.setdefault(part, []).append(path)
by = {"worker": 0, "log writer": 0, "other": 0}
for path in dumps[max(dumps)]:
    text = open(path, errors="replace").read()
    total = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
    kind = ("worker" if "Runtime::run_worker" in text else
            "log writer" if "LogWriter::run" in text else "other")
    by[kind] += int(total.group(1)) if total else 0
print(f"  {label}: {sum(by.values()) / n / 1e6:.2f}M instructions per request: workers {by['worker'] / n / 1e6:.2f}M, "
      f"log writer {by['log writer'] / n / 1e6:.2f}M, other threads {by['other'] / n / 1e6:.2f}M ({n} requests)")
PY
}

if [ "${CALLGRIND:-0}" = 1 ]; then
  echo "== instructions under callgrind (load $(cut -d' ' -f1-3 /proc/loadavg))"
  if [[ " $CASES " == *" a "* ]]; then
    count_instructions "(a) 1 KB Chat -> Chat provider" "$gateway/v1/chat/completions" small
  fi
  if [[ " $CASES " == *" b "* ]]; then
    count_instructions "(b) ~200 KB Anthropic -> Chat provider" "$gateway/v1/messages" large
  fi
  exit 0
fi

# Prints "p50_us p99_us requests_per_second" for one wrk run; warns of non-2xx answers.
measure() {
  local url=$1 script=$2 conns=$3 seconds=$4
  local threads=$((conns == 1 ? 1 : 2))
  wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency -s "$home/$script.lua" "$url" >"$home/wrk.txt"
  bench_wrk_figures "$home/wrk.txt"
}

# The gateway's used CPU (clock ticks) and context switches (voluntary, involuntary) over all
# its threads, for the per-request figures of a gateway run.
# A thread that ends while they are read is left out (pool threads come and go).
gateway_counters() {
  local switches
  switches=$(cat /proc/"$qora_pid"/task/*/status 2>/dev/null |
    awk '/^voluntary_ctxt_switches/ {v += $2} /^nonvoluntary_ctxt_switches/ {n += $2} END {print v + 0, n + 0}')
  echo "$(awk '{print $14 + $15}' "/proc/$qora_pid/stat") $switches"
}

# Prints "cpu_us voluntary involuntary" per request between two gateway_counters readings.
per_request() {
  local before=$1 after=$2 requests=$3
  python3 - "$before" "$after" "$requests" "$(getconf CLK_TCK)" <<'PY'
import sys
b, a = [list(map(int, x.split())) for x in sys.argv[1:3]]
n, tck = max(1, int(sys.argv[3])), int(sys.argv[4])
print(f"{(a[0] - b[0]) * 1e6 / tck / n:.0f} {(a[1] - b[1]) / n:.2f} {(a[2] - b[2]) / n:.2f}")
PY
}

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# Runs one case REPEAT times (direct, then gateway) and prints the runs and the medians.
# Sets d50 d99 drps g50 g99 grps to the medians.
compare() {
  local tag=$1 label=$2 direct_url=$3 gateway_url=$4 script=$5 conns=$6 seconds=$7
  local a50=() a99=() arps=() b50=() b99=() brps=()
  measure "$direct_url" "$script" "$conns" 2 >/dev/null  # warm-up of both roads
  measure "$gateway_url" "$script" "$conns" 2 >/dev/null
  echo "== $label: wrk -c$conns -d${seconds}s, $REPEAT runs each (load $(cut -d' ' -f1-3 /proc/loadavg))"
  for run in $(seq "$REPEAT"); do
    read -r x50 x99 xrps < <(measure "$direct_url" "$script" "$conns" "$seconds")
    local perf_pid=""
    if [ -n "${PERF_DIR:-}" ] && [ "$run" = 1 ]; then
      perf record -F 499 --call-graph dwarf,8192 -p "$qora_pid" -o "$PERF_DIR/$tag.data" -- sleep "$seconds" \
        >"$PERF_DIR/$tag.record.log" 2>&1 &
      perf_pid=$!
    fi
    local before after cpu vol invol
    before=$(gateway_counters)
    read -r y50 y99 yrps < <(measure "$gateway_url" "$script" "$conns" "$seconds")
    after=$(gateway_counters)
    read -r cpu vol invol < <(per_request "$before" "$after" "$(awk '/requests in/ {print $1}' "$home/wrk.txt")")
    if [ -n "$perf_pid" ]; then wait "$perf_pid" || true; fi
    a50+=("$x50"); a99+=("$x99"); arps+=("$xrps"); b50+=("$y50"); b99+=("$y99"); brps+=("$yrps")
    echo "  run $run: direct p50 ${x50}us p99 ${x99}us ${xrps} req/s | gateway p50 ${y50}us p99 ${y99}us ${yrps} req/s," \
      "per request ${cpu}us gateway CPU, ${vol} voluntary + ${invol} involuntary context switches" \
      "(load $(cut -d' ' -f1 /proc/loadavg))"
  done
  d50=$(median "${a50[@]}"); d99=$(median "${a99[@]}"); drps=$(median "${arps[@]}")
  g50=$(median "${b50[@]}"); g99=$(median "${b99[@]}"); grps=$(median "${brps[@]}")
  echo "  median: direct p50 ${d50}us p99 ${d99}us ${drps} req/s | gateway p50 ${g50}us p99 ${g99}us ${grps} req/s"
}

a_added=- a_added99=- b_added=- c_ratio=-
if [[ " $CASES " == *" a "* ]]; then
  compare a "(a) 1 KB Chat -> Chat provider" "$upstream/v1/chat/completions" "$gateway/v1/chat/completions" small 1 \
    "$SECONDS_SMALL"
  a_added=$((g50 - d50))
  a_added99=$((g99 - d99))
  echo "  (a) added p50: ${a_added}us (target <= 100us); added p99: ${a_added99}us (target <= 300us; direct p99 ${d99}us)"
fi
if [[ " $CASES " == *" b "* ]]; then
  compare b "(b) ~200 KB Anthropic -> Chat provider" "$upstream/v1/chat/completions" "$gateway/v1/messages" large 1 \
    "$SECONDS_LARGE"
  b_added=$((g50 - d50))
  echo "  (b) added p50: ${b_added}us (target <= 2000us)"
fi
if [[ " $CASES " == *" c "* ]]; then
  compare c "(c) 1 KB Chat -> Chat provider, 50 connections" "$upstream/v1/chat/completions" \
    "$gateway/v1/chat/completions" small 50 "$SECONDS_SMALL"
  c_ratio=$(python3 -c "print(f'{100 * $grps / $drps:.0f}')")
  echo "  (c) gateway throughput: ${c_ratio}% of direct (target >= 40%)"
fi

rows=$(bench_request_log "$home/qora/data/gateway.db")
echo "request log: $rows; database and WAL: $(du -sh "$home/qora/data" | cut -f1)"
echo "gateway RSS at the end: $(awk '/VmRSS/ {print $2, $3}' "/proc/$qora_pid/status")"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "summary: (a) added p50 ${a_added}us, p99 ${a_added99}us | (b) added p50 ${b_added}us | (c) throughput ${c_ratio}% of direct"
