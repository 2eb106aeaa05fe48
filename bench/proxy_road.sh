#!/usr/bin/env bash
# What the proxy road adds to a model request, measured from outside with wrk: the same POST
# sent directly to the provider, through nginx as a plain reverse proxy and through the release
# gateway, on loopback, with the gateway's request log on and payload storage on (the defaults:
# every request gets its row, its stored key text, the client and upstream bodies, completion,
# daily metrics and key usage). The provider answers every POST with one canned Chat
# completion: nginx (PROVIDER=nginx, the default) or the fake upstream (PROVIDER=fake).
#
#   (a) a 1 KB Chat request to a Chat provider, concurrency 1: added p50 (target <= 100 us) and
#       added p99 (target <= 300 us), with the direct p99 beside it
#   (b) a ~200 KB Anthropic request translated to Chat, concurrency 1: added p50 (target <= 2 ms)
#   (d) a ~92 KB Chat stream translated for an Anthropic client, concurrency 1: the gateway's
#       p50 beside nginx relaying the same stream untranslated (target: within 100 us of it)
#   (c) the 1 KB Chat request at 50 and 200 connections (CONNS): the gateway with payloads
#       stored and a second gateway with payload storage off, each as a share of direct and of
#       the nginx proxy. Targets: stored at 50 connections >= 65% of direct and >= 85% of
#       storage off; stored at 200 connections >= 95% of its 50-connection figure.
#
# The rig: on a machine of 8 cores or more (PIN=1 by default there; PIN=0 pins nothing) wrk
# runs on CPUs 0-1, the provider on 2-3 and each proxy on 4-7, so the gateway runs four
# workers. nginx as a proxy runs one worker per proxy CPU with `proxy_buffering off`, HTTP/1.1
# keep-alive to the provider through an `upstream { keepalive ...; }` block and its access log
# on. Each nginx runs as the calling user with its prefix, pid file, logs and temporary paths in
# the script's temporary folder, which must be on the normal disk like the gateway's database
# (TMPDIR, /var/tmp unless set; never /dev/shm). Without nginx (scripts/setup.sh installs it)
# the fake is the provider and no nginx proxy is measured.
#
# Each case runs REPEAT times, its roads alternating within a round; the medians are compared.
# Each proxy run also reports the proxy's CPU time and context switches per request (all its
# threads or processes, the gateway's log writer included) and its CPU load in cores, which a
# busy machine disturbs less than the throughput. With PERF_DIR set, the gateway's first
# measured run of each case is recorded there with `perf record` (DWARF call graphs; read with
# `perf report -i DIR/a.data --no-children`; case (c) records c50.data, c200.data, ... and the
# gateway without payload storage c50-unstored.data, ...).
# Every (b) request stores ~400 KB of payloads, so keep SECONDS_LARGE short. CASES picks the
# cases ("a b c"); CONFIG is JSON merged into the gateways' config.json, to compare a setting
# (for example CONFIG='{"storeRequestPayloads":false}'). Not run by CTest.
#
# With CALLGRIND=1 the gateway runs under valgrind's callgrind instead and cases (a), (b) and (d)
# report the instructions it executes per request, one request at a time (REQUESTS of them,
# default 30): all its threads, then its workers and its log writer apart. CALLGRIND_DIR keeps
# the dumps (one per case and thread, in the cases' order) for callgrind_annotate. Unlike the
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
CASES=${CASES:-a b c d}
CONNS=${CONNS:-50 200}
CONFIG=${CONFIG:-"{}"}
PROVIDER=${PROVIDER:-nginx}
export TMPDIR=${TMPDIR:-/var/tmp}
if [ "$PROVIDER" = nginx ] && ! command -v nginx >/dev/null; then
  echo "nginx is not installed: the fake upstream is the provider and no nginx proxy is measured"
  PROVIDER=fake
fi
PIN=${PIN:-$(($(nproc) >= 8 ? 1 : 0))}
WRK_CPUS=0-1 PROVIDER_CPUS=2-3 PROXY_CPUS=4-7
# The words that run a command on CPUS when the rig is pinned (none otherwise): put before the
# command, unquoted, so that a process started in the background is the command itself.
pinned_on() { if [ "$PIN" = 1 ]; then echo "taskset -c $1"; fi; }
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
wrk_script("stream", {"model": "gpt-stream", "max_tokens": 1024, "stream": True,
                      "messages": [{"role": "user", "content": "Write the parser."}]})

# The provider's stream for case (d): a Chat completion of 500 text deltas, about 92 KB.
def chunk(delta, finish=None, usage=None):
    event = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1700000000, "model": "gpt-stream",
             "choices": [] if usage else [{"index": 0, "delta": delta, "finish_reason": finish}]}
    if usage:
        event["usage"] = usage
    return "data: " + json.dumps(event, separators=(",", ":"), ensure_ascii=False) + "\n\n"
events = [chunk({"role": "assistant", "content": ""})]
events += [chunk({"content": filler(8, i)}) for i in range(500)]
events += [chunk({}, "stop"), chunk(None, usage={"prompt_tokens": 12, "completion_tokens": 1000, "total_tokens": 1012}),
           "data: [DONE]\n\n"]
with open(f"{home}/stream.sse", "w") as f:
    f.write("".join(events))
PY
echo "provider stream: $(stat -c %s "$home/stream.sse") bytes" >&2

# Writes the nginx configuration of NAME to $home/NAME/nginx.conf: WORKERS worker processes and
# the lines HTTP inside `http { }`. All that nginx writes stays in $home/NAME.
nginx_config() {
  local name=$1 workers=$2 http=$3
  local dir="$home/$name"
  mkdir -p "$dir"
  {
    # Started by root, nginx would run its workers as nobody, shut out of the folder.
    if [ "$(id -u)" = 0 ]; then echo "user root;"; fi
    echo "worker_processes $workers;"
    echo "daemon off;"
    echo "pid $dir/nginx.pid;"
    echo "error_log $dir/error.log warn;"
    echo "events { worker_connections 16384; }"
    echo "http {"
    for kind in client_body proxy fastcgi uwsgi scgi; do echo "  ${kind}_temp_path $dir/$kind;"; done
    echo "  keepalive_requests 100000000;"
    echo "  keepalive_timeout 300s;"
    echo "$http"
    echo "}"
  } >"$dir/nginx.conf"
}

# Starts the nginx of NAME on CPUS and waits until URL answers a POST; sets nginx_pid.
start_nginx() {
  local name=$1 cpus=$2 url=$3
  # shellcheck disable=SC2046  # the pinning's words
  $(pinned_on "$cpus") nginx -p "$home/$name" -c "$home/$name/nginx.conf" -e "$home/$name/error.log" \
    >"$home/$name/out.log" 2>&1 &
  nginx_pid=$!
  pids+=("$nginx_pid")
  for _ in $(seq 100); do
    curl -sf -o /dev/null -d '{}' "$url" 2>/dev/null && return 0
    kill -0 "$nginx_pid" 2>/dev/null || { cat "$home/$name/out.log" "$home/$name/error.log" >&2; exit 1; }
    sleep 0.05
  done
  echo "nginx ($name) did not answer $url" >&2
  exit 1
}

proxy="" proxy_pid=""
if [ "$PROVIDER" = nginx ]; then
  upstream_port=$(bench_free_port)
  upstream="http://127.0.0.1:$upstream_port"
  nginx_config provider "$UPSTREAM_THREADS" "  access_log off;
  server {
    listen 127.0.0.1:$upstream_port backlog=4096;
    location / {
      default_type application/json;
      return 200 '$(cat "$home/completion.json")';
    }
    # The stream of case (d), for the gateway's stream provider and for the nginx proxy's
    # /v1/messages alike: a file, which nginx serves to a POST through an error page.
    location ~ ^/(stream/v1/chat/completions|v1/messages)\$ {
      error_page 405 =200 /stream.sse;
      return 405;
    }
    location = /stream.sse {
      root $home;
      default_type text/event-stream;
    }
    location = /connections { stub_status; }
  }"
  start_nginx provider "$PROVIDER_CPUS" "$upstream/v1/chat/completions"
  provider_pid=$nginx_pid
  proxy_port=$(bench_free_port)
  proxy="http://127.0.0.1:$proxy_port"
  nginx_config proxy "$($(pinned_on "$PROXY_CPUS") nproc)" "  access_log $home/proxy/access.log;
  upstream provider {
    server 127.0.0.1:$upstream_port;
    keepalive 1024;
    keepalive_requests 100000000;
  }
  server {
    listen 127.0.0.1:$proxy_port backlog=4096;
    location / {
      proxy_pass http://provider;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
    }
  }"
  start_nginx proxy "$PROXY_CPUS" "$proxy/v1/chat/completions"
  proxy_pid=$nginx_pid
else
  # shellcheck disable=SC2046
  $(pinned_on "$PROVIDER_CPUS") "$BUILD/fake_upstream" --threads "$UPSTREAM_THREADS" --json "$home/completion.json" \
    >"$home/upstream.log" 2>&1 &
  provider_pid=$!
  pids+=("$provider_pid")
  upstream=$(url_of "$home/upstream.log")
fi

# Writes the gateway's DIR/config.json for PORT, CONFIG and then EXTRA merged into it.
gateway_config() {
  local dir=$1 port=$2 extra=$3
  mkdir -p "$dir"
  python3 - "$dir/config.json" "$port" "$upstream" "$CONFIG" "$extra" <<'PY'
import json, sys
path, port, upstream = sys.argv[1], int(sys.argv[2]), sys.argv[3]
config = {"http": {"enabled": True, "port": port, "host": "127.0.0.1"},
          "providers": [{"id": "chat", "label": "Chat provider", "baseUrl": upstream + "/v1", "apiKey": "sk-upstream",
                         "type": "openai", "models": [{"id": "gpt-bench"}], "defaultModel": "gpt-bench"},
                        {"id": "chatstream", "label": "Chat stream provider", "baseUrl": upstream + "/stream/v1",
                         "apiKey": "sk-upstream", "type": "openai", "models": [{"id": "gpt-stream"}],
                         "defaultModel": "gpt-stream"}]}
config.update(json.loads(sys.argv[4]))
config.update(json.loads(sys.argv[5]))
with open(path, "w") as f:
    json.dump(config, f, indent=2)
PY
}

# A second gateway with payload storage off, for case (c); idle while the others are measured.
unstored="" unstored_pid=""
if [[ " $CASES " == *" c "* ]] && [ "${CALLGRIND:-0}" != 1 ]; then
  port=$(bench_free_port)
  gateway_config "$home/unstored" "$port" '{"storeRequestPayloads": false, "storeResponsePayloads": false}'
  unstored="http://127.0.0.1:$port"
  # shellcheck disable=SC2046  # the pinning's words
  bench_start_gateway "$BUILD/qora" "$home/unstored" "$unstored" "$home/unstored.log" $(pinned_on "$PROXY_CPUS")
  unstored_pid=$qora_pid
  pids+=("$unstored_pid")
fi

port=$(bench_free_port)
gateway_config "$home/qora" "$port" "{}"
gateway="http://127.0.0.1:$port"
if [ "${CALLGRIND:-0}" = 1 ]; then
  command -v valgrind >/dev/null || { echo "CALLGRIND=1 needs valgrind" >&2; exit 1; }
  mkdir -p "$home/callgrind"
  bench_start_gateway "$BUILD/qora" "$home/qora" "$gateway" "$home/qora.log" \
    valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$home/callgrind/out.%p"
else
  # shellcheck disable=SC2046  # the pinning's words
  bench_start_gateway "$BUILD/qora" "$home/qora" "$gateway" "$home/qora.log" $(pinned_on "$PROXY_CPUS")
fi
pids+=("$qora_pid")
echo "provider: $PROVIDER at $upstream ($UPSTREAM_THREADS workers); nginx proxy: ${proxy:-none}; gateway $gateway" \
  "(pid $qora_pid), payloads not stored: ${unstored:-none}; pinned: $([ "$PIN" = 1 ] &&
    echo "wrk $WRK_CPUS, provider $PROVIDER_CPUS, proxies $PROXY_CPUS" || echo no); config changes: $CONFIG"

# Every road must answer 200 before anything is measured.
check() {
  local url=$1 body=$2
  local code
  code=$(curl -s -o "$home/answer.json" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data-binary "@$home/$body.json" "$url")
  [ "$code" = 200 ] || { echo "$url answered $code: $(head -c 300 "$home/answer.json")" >&2; exit 1; }
}
check "$upstream/v1/chat/completions" small
if [ -n "$proxy" ]; then check "$proxy/v1/chat/completions" small; fi
if [ -n "$unstored" ]; then check "$unstored/v1/chat/completions" small; fi
check "$gateway/v1/chat/completions" small
check "$gateway/v1/messages" large
grep -q '"type":"message"' "$home/answer.json" || { echo "no Anthropic message from /v1/messages" >&2; exit 1; }
if [[ " $CASES " == *" d "* ]]; then
  check "$gateway/v1/messages" stream
  grep -q 'event: message_stop' "$home/answer.json" || { echo "no Anthropic stream from /v1/messages" >&2; exit 1; }
  echo "translated stream: $(stat -c %s "$home/answer.json") bytes"
fi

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
  if [[ " $CASES " == *" d "* ]]; then
    count_instructions "(d) ~92 KB Chat stream for an Anthropic client" "$gateway/v1/messages" stream
  fi
  if [ -n "${CALLGRIND_DIR:-}" ]; then mkdir -p "$CALLGRIND_DIR" && cp "$home"/callgrind/out.* "$CALLGRIND_DIR"/; fi
  exit 0
fi

# Prints "p50_us p99_us requests_per_second" for one wrk run; warns of non-2xx answers.
measure() {
  local url=$1 script=$2 conns=$3 seconds=$4
  local threads=$((conns == 1 ? 1 : 2))
  # shellcheck disable=SC2046
  $(pinned_on "$WRK_CPUS") wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency -s "$home/$script.lua" "$url" \
    >"$home/wrk.txt"
  bench_wrk_figures "$home/wrk.txt"
}

# The used CPU (clock ticks) and context switches (voluntary, involuntary) of the process PID
# and its children (nginx's workers) over all their threads, for the per-request figures of a
# proxy's run. A thread that ends while they are read is left out (pool threads come and go).
proxy_counters() {
  local processes=("$1") ticks=0 switches process
  mapfile -t -O 1 processes < <(pgrep -P "$1")
  for process in "${processes[@]}"; do
    ticks=$((ticks + $(awk '{print $14 + $15}' "/proc/$process/stat" 2>/dev/null || echo 0)))
  done
  switches=$(for process in "${processes[@]}"; do cat /proc/"$process"/task/*/status 2>/dev/null; done |
    awk '/^voluntary_ctxt_switches/ {v += $2} /^nonvoluntary_ctxt_switches/ {n += $2} END {print v + 0, n + 0}')
  echo "$ticks $switches"
}

# Prints "cpu_us voluntary involuntary cores" per request between two proxy_counters readings,
# the last the CPU used over the run's SECONDS in cores.
per_request() {
  local before=$1 after=$2 requests=$3 seconds=$4
  python3 - "$before" "$after" "$requests" "$(getconf CLK_TCK)" "$seconds" <<'PY'
import sys
b, a = [list(map(int, x.split())) for x in sys.argv[1:3]]
n, tck, seconds = max(1, int(sys.argv[3])), int(sys.argv[4]), float(sys.argv[5])
print(f"{(a[0] - b[0]) * 1e6 / tck / n:.0f} {(a[1] - b[1]) / n:.2f} {(a[2] - b[2]) / n:.2f} "
      f"{(a[0] - b[0]) / tck / seconds:.2f}")
PY
}

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# X as a whole percentage of Y, or "-" when either is missing.
share() { python3 -c "import sys; x, y = sys.argv[1:]; print(f'{100 * float(x) / float(y):.0f}%' if '-' not in (x, y) else '-')" "$1" "$2"; }

# The connections the nginx provider has accepted so far (nothing with the fake): a proxy that
# keeps its connections to the provider opens hardly any during a run.
provider_accepts() {
  [ "$PROVIDER" = nginx ] || return 0
  curl -s "$upstream/connections" | awk 'NR == 3 {print $1}'
}

# The roads a case compares: where each answers, which process serves it and its name.
road_url() {
  case $1 in
    direct) echo "$upstream" ;; proxy) echo "$proxy" ;; gateway) echo "$gateway" ;; unstored) echo "$unstored" ;;
  esac
}
road_pid() {
  case $1 in
    proxy) echo "$proxy_pid" ;; gateway) echo "$qora_pid" ;; unstored) echo "$unstored_pid" ;; *) echo "" ;;
  esac
}
road_name() {
  case $1 in
    direct) echo "direct" ;; proxy) echo "nginx proxy" ;; gateway) echo "gateway" ;;
    unstored) echo "gateway, payloads not stored" ;;
  esac
}

# Runs one case REPEAT times over ROADS (direct first), each round trying them in turn on
# DIRECT_PATH (direct) or PATH (the proxies), and prints the runs and the medians. Sets the
# medians per road in m50, m99, mrps and mcpu (a proxy's CPU time per request, "-" otherwise).
declare -A m50 m99 mrps mcpu
compare() {
  local tag=$1 label=$2 direct_path=$3 path=$4 script=$5 conns=$6 seconds=$7
  shift 7
  local roads=("$@") road run url pid
  local -A r50 r99 rrps rcpu
  for road in "${roads[@]}"; do  # warm-up of every road
    url=$(road_url "$road")$([ "$road" = direct ] && echo "$direct_path" || echo "$path")
    measure "$url" "$script" "$conns" 2 >/dev/null
  done
  echo "== $label: wrk -c$conns -d${seconds}s, $REPEAT runs of each (load $(cut -d' ' -f1-3 /proc/loadavg))"
  for run in $(seq "$REPEAT"); do
    echo "  run $run (load $(cut -d' ' -f1 /proc/loadavg)):"
    for road in "${roads[@]}"; do
      url=$(road_url "$road")$([ "$road" = direct ] && echo "$direct_path" || echo "$path")
      pid=$(road_pid "$road")
      local perf_pid="" before="" after cpu=- vol invol cores x50 x99 xrps accepts accepts_after
      if [ -n "${PERF_DIR:-}" ] && [ "$run" = 1 ] && { [ "$road" = gateway ] || [ "$road" = unstored ]; }; then
        local perf_tag=$tag$([ "$road" = unstored ] && echo -unstored)
        perf record -F 499 --call-graph dwarf,8192 -p "$pid" -o "$PERF_DIR/$perf_tag.data" -- sleep "$seconds" \
          >"$PERF_DIR/$perf_tag.record.log" 2>&1 &
        perf_pid=$!
      fi
      if [ -n "$pid" ]; then before=$(proxy_counters "$pid"); fi
      accepts=$(provider_accepts)
      read -r x50 x99 xrps < <(measure "$url" "$script" "$conns" "$seconds")
      accepts_after=$(provider_accepts)
      local figures
      figures=$(printf '    %-30s p50 %6sus p99 %6sus %7s req/s' "$(road_name "$road")" "$x50" "$x99" "$xrps")
      if [ -n "$pid" ]; then
        after=$(proxy_counters "$pid")
        read -r cpu vol invol cores < <(per_request "$before" "$after" \
          "$(awk '/requests in/ {print $1}' "$home/wrk.txt")" "$seconds")
        figures+=", per request ${cpu}us CPU and $vol + $invol context switches (voluntary + involuntary); $cores cores"
        [ -z "$accepts" ] || figures+="; $((accepts_after - accepts)) connections to the provider opened"
      fi
      if [ -n "$perf_pid" ]; then wait "$perf_pid" || true; fi
      echo "$figures"
      r50[$road]+=" $x50" r99[$road]+=" $x99" rrps[$road]+=" $xrps" rcpu[$road]+=" $cpu"
    done
  done
  local medians="  medians:"
  for road in "${roads[@]}"; do
    # shellcheck disable=SC2086  # the runs are words
    m50[$road]=$(median ${r50[$road]}) m99[$road]=$(median ${r99[$road]}) mrps[$road]=$(median ${rrps[$road]})
    # shellcheck disable=SC2086
    mcpu[$road]=$(median ${rcpu[$road]})
    medians+=" $(road_name "$road") p50 ${m50[$road]}us p99 ${m99[$road]}us ${mrps[$road]} req/s"
    [ "${mcpu[$road]}" = - ] || medians+=" (${mcpu[$road]}us CPU per request)"
    medians+=" |"
  done
  echo "${medians% |}"
}

# The roads of cases (a) and (b), and the latency the nginx proxy adds in them.
latency_roads=(direct gateway)
if [ -n "$proxy" ]; then latency_roads=(direct proxy gateway); fi
proxy_added() { [ -z "$proxy" ] || echo "; nginx proxy adds p50 $((m50[proxy] - m50[direct]))us, p99 $((m99[proxy] - m99[direct]))us"; }

a_added=- a_added99=- b_added=- c_summary=""
if [[ " $CASES " == *" a "* ]]; then
  compare a "(a) 1 KB Chat -> Chat provider" /v1/chat/completions /v1/chat/completions small 1 "$SECONDS_SMALL" \
    "${latency_roads[@]}"
  a_added=$((m50[gateway] - m50[direct]))
  a_added99=$((m99[gateway] - m99[direct]))
  echo "  (a) added p50: ${a_added}us (target <= 100us); added p99: ${a_added99}us (target <= 300us; direct p99" \
    "${m99[direct]}us)$(proxy_added)"
fi
if [[ " $CASES " == *" b "* ]]; then
  compare b "(b) ~200 KB Anthropic -> Chat provider" /v1/chat/completions /v1/messages large 1 "$SECONDS_LARGE" \
    "${latency_roads[@]}"
  b_added=$((m50[gateway] - m50[direct]))
  echo "  (b) added p50: ${b_added}us (target <= 2000us)$(proxy_added) (relaying the body untranslated)"
fi
d_added=-
if [[ " $CASES " == *" d "* ]] && [ -n "$proxy" ]; then
  compare d "(d) ~92 KB Chat stream translated for an Anthropic client" /stream/v1/chat/completions /v1/messages \
    stream 1 "$SECONDS_SMALL" "${latency_roads[@]}"
  d_added=$((m50[gateway] - m50[proxy]))
  echo "  (d) gateway translating against the nginx proxy relaying untranslated: p50 ${d_added}us more," \
    "p99 $((m99[gateway] - m99[proxy]))us more (target: p50 <= 100us more)"
fi
if [[ " $CASES " == *" c "* ]]; then
  roads=(direct)
  if [ -n "$proxy" ]; then roads+=(proxy); fi
  roads+=(gateway unstored)
  declare -A first_rps
  first_conns=""
  for conns in $CONNS; do
    compare "c$conns" "(c) 1 KB Chat -> Chat provider, $conns connections" /v1/chat/completions \
      /v1/chat/completions small "$conns" "$SECONDS_SMALL" "${roads[@]}"
    line="  (c) at $conns connections:"
    [ -z "$proxy" ] || line+=" nginx proxy $(share "${mrps[proxy]}" "${mrps[direct]}") of direct;"
    for road in gateway unstored; do
      line+=" $(road_name "$road") $(share "${mrps[$road]}" "${mrps[direct]}") of direct"
      [ -z "$proxy" ] || line+=", $(share "${mrps[$road]}" "${mrps[proxy]}") of the nginx proxy"
      line+=";"
    done
    line+=" stored $(share "${mrps[gateway]}" "${mrps[unstored]}") of not stored"
    echo "$line"
    if [ -z "$first_conns" ]; then
      first_conns=$conns
      for road in "${roads[@]}"; do first_rps[$road]=${mrps[$road]}; done
      c_summary+=" | (c) $conns connections: stored $(share "${mrps[gateway]}" "${mrps[direct]}") of direct"
      c_summary+=" (target >= 65%), $(share "${mrps[gateway]}" "${mrps[unstored]}") of not stored (target >= 85%)"
      [ -z "$proxy" ] || c_summary+=", $(share "${mrps[gateway]}" "${mrps[proxy]}") of the nginx proxy"
    else
      line="  (c) $conns against $first_conns connections:"
      for road in "${roads[@]}"; do line+=" $(road_name "$road") $(share "${mrps[$road]}" "${first_rps[$road]}");"; done
      echo "${line%;}"
      c_summary+=" | (c) $conns connections: stored $(share "${mrps[gateway]}" "${mrps[direct]}") of direct"
      [ -z "$proxy" ] || c_summary+=", $(share "${mrps[gateway]}" "${mrps[proxy]}") of the nginx proxy"
      c_summary+=", $(share "${mrps[gateway]}" "${first_rps[gateway]}") of $first_conns connections"
      [ "$first_conns" != 50 ] || [ "$conns" != 200 ] || c_summary+=" (target >= 95%)"
    fi
  done
  echo "  targets at 50 connections, payloads stored: >= 65% of direct, >= 85% of not stored;" \
    "at 200 connections >= 95% of the 50-connection figure"
fi

rows=$(bench_request_log "$home/qora/data/gateway.db")
echo "request log: $rows; database and WAL: $(du -sh "$home/qora/data" | cut -f1)"
echo "gateway RSS at the end: $(awk '/VmRSS/ {print $2, $3}' "/proc/$qora_pid/status")"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "summary: (a) added p50 ${a_added}us, p99 ${a_added99}us | (b) added p50 ${b_added}us" \
  "| (d) p50 ${d_added}us more than the nginx proxy$c_summary"
