#!/usr/bin/env bash
# Streamed replies through the release gateway, request log and payload storage on (the
# defaults), against the fake upstream on loopback. Not run by CTest.
#
# 1. Translation cost. An Anthropic client streams a reply from a Chat provider whose stream
#    holds 1,000 events (one upstream frame per event: role, text deltas, finish, usage,
#    [DONE]); STREAMS such streams run one after another on one connection (curl), and the
#    same Chat stream is fetched as often directly from the fake. Reported: the gateway's CPU
#    time (the sum of its threads' run time from /proc/PID/task/*/schedstat) per stream and
#    per upstream frame, amortised over the whole request; the marginal CPU time per frame,
#    from the same run with a 10-event stream ((cpu_1000 - cpu_10) / 990); and the end-to-end
#    time of a stream through the gateway against the direct one, per frame. Target: at most
#    2 us of gateway CPU per translated frame. Then the first-event latency: from sending a
#    request on an open connection to the first data line, direct and translated (target: at
#    most 100 us added).
# 2. Held streams. HELD translated streams (default 1,000) are opened at once and held while
#    the fake sends one event a second for HOLD_SECONDS (default 20; the full case is 60);
#    the gateway's resident memory is sampled every second. Target: at most 100 MB. HELD=0
#    skips this part.
#
# With PERF_DIR set, the gateway is recorded with `perf record` during the 1,000-event series
# (read with `perf report -i DIR/stream.data --no-children`).
#
#   make bench && bench/proxy_stream.sh     # BUILD=build-bench STREAMS=300 HELD=1000 HOLD_SECONDS=20
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh

BUILD=${BUILD:-build-bench}
STREAMS=${STREAMS:-300}
HELD=${HELD:-1000}
HOLD_SECONDS=${HOLD_SECONDS:-20}
UPSTREAM_THREADS=${UPSTREAM_THREADS:-2}
FIRST_EVENT_RUNS=${FIRST_EVENT_RUNS:-300}
STORE_RESPONSES=${STORE_RESPONSES:-1}  # 0: no response payloads (no stream captures), to compare
# Every held stream takes a client socket, the gateway's two and the fake's one: raise the
# open-file limit to the hard limit (and that, where allowed, to 65536).
ulimit -Hn 65536 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge $((3 * HELD + 1000)) ] ||
  { echo "open-file limit $(ulimit -n) is too low for $HELD held streams" >&2; exit 1; }
bench_prepare "$BUILD"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); open-file limit $(ulimit -n)"

# Chat streams of 1,000, 10 and (for the held streams) HOLD_SECONDS + 1 events, the request
# bodies and the curl configurations that run STREAMS requests on one connection.
python3 - "$home" "$HOLD_SECONDS" "$STREAMS" <<'PY'
import json, sys
home, hold_seconds, streams = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

head = ('{"id":"chatcmpl-AbCdEf0123456789","object":"chat.completion.chunk","created":1733990000,'
        '"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_f785eb5f47","choices":[{"index":0,"delta":')
words = ["the", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", ",", " and", " then",
         " returns", " a", " value", "."]

def chat_stream(events):
    """`events` SSE events: role, text deltas, finish, usage, [DONE]."""
    out = ["data: " + head + '{"role":"assistant","content":"","refusal":null},"logprobs":null,"finish_reason":null}],"usage":null}\n\n']
    for i in range(events - 4):
        out.append("data: " + head + json.dumps({"content": words[i % len(words)]}) +
                   ',"logprobs":null,"finish_reason":null}],"usage":null}\n\n')
    out.append("data: " + head + '{},"logprobs":null,"finish_reason":"stop"}],"usage":null}\n\n')
    out.append('data: {"id":"chatcmpl-AbCdEf0123456789","object":"chat.completion.chunk","created":1733990000,'
               '"model":"gpt-4o-2024-08-06","choices":[],"usage":{"prompt_tokens":1532,"completion_tokens":'
               + str(events - 4) + ',"total_tokens":' + str(1532 + events - 4) + '}}\n\n')
    out.append("data: [DONE]\n\n")
    assert len(out) == events
    return "".join(out)

for name, events in (("long", 1000), ("short", 10), ("slow", max(4, hold_seconds + 1))):
    with open(f"{home}/{name}.sse", "w") as f:
        f.write(chat_stream(events))

def write(name, body):
    with open(f"{home}/{name}.json", "w") as f:
        json.dump(body, f, separators=(",", ":"))

prompt = [{"role": "user", "content": "Write a long story about a fox."}]
for model in ("long", "short", "slow"):
    write(f"anthropic_{model}", {"model": f"gpt-{model}", "max_tokens": 4096, "stream": True, "messages": prompt})
    write(f"chat_{model}", {"model": f"gpt-{model}", "max_tokens": 4096, "stream": True, "messages": prompt})
PY

declare -A upstream
for name in long short; do
  "$BUILD/fake_upstream" --threads "$UPSTREAM_THREADS" --sse "$home/$name.sse" --event-pieces \
    >"$home/upstream_$name.log" 2>&1 &
  pids+=($!)
  upstream[$name]=$(url_of "$home/upstream_$name.log")
done
"$BUILD/fake_upstream" --threads "$UPSTREAM_THREADS" --sse "$home/slow.sse" --event-pieces --delay-ms 1000 \
  >"$home/upstream_slow.log" 2>&1 &
pids+=($!)
upstream[slow]=$(url_of "$home/upstream_slow.log")

port=$(bench_free_port)
mkdir -p "$home/qora"
python3 - "$home/qora/config.json" "$port" "$STORE_RESPONSES" "${upstream[long]}" "${upstream[short]}" \
  "${upstream[slow]}" <<'PY'
import json, sys
path, port, store_responses = sys.argv[1], int(sys.argv[2]), sys.argv[3] != "0"
providers = [{"id": name, "label": name, "baseUrl": url + "/v1", "apiKey": "sk-upstream", "type": "openai",
              "models": [{"id": f"gpt-{name}"}], "defaultModel": f"gpt-{name}"}
             for name, url in zip(("long", "short", "slow"), sys.argv[4:7])]
with open(path, "w") as f:
    json.dump({"http": {"enabled": True, "port": port, "host": "127.0.0.1"}, "providers": providers,
               "storeResponsePayloads": store_responses}, f, indent=2)
PY
gateway="http://127.0.0.1:$port"
bench_start_gateway "$BUILD/qora" "$home/qora" "$gateway" "$home/qora.log"
pids+=("$qora_pid")
echo "gateway pid $qora_pid on $gateway; fake upstream threads $UPSTREAM_THREADS; response payloads stored: $STORE_RESPONSES"

# The translated stream must be a whole Anthropic stream.
curl -sN -H 'Content-Type: application/json' --data-binary "@$home/anthropic_long.json" "$gateway/v1/messages" \
  >"$home/check.sse"
grep -q '^event: message_stop' "$home/check.sse" || { echo "no message_stop; got: $(head -c 400 "$home/check.sse")" >&2; exit 1; }
echo "one translated 1,000-event stream: $(grep -c '^event: ' "$home/check.sse") Anthropic events, $(wc -c <"$home/check.sse") bytes (upstream $(wc -c <"$home/long.sse") bytes)"

# Nanoseconds the process's threads have run so far.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f\n", s}'; }

# Runs STREAMS requests on one curl connection; prints the per-request total times.
run_series() {
  local url=$1 body=$2 out=$3
  : >"$home/series.curl"
  for i in $(seq "$STREAMS"); do
    [ "$i" -gt 1 ] && echo "next" >>"$home/series.curl"
    cat >>"$home/series.curl" <<CURL
url = "$url"
data-binary = "@$home/$body.json"
header = "Content-Type: application/json"
output = "/dev/null"
write-out = "%{http_code} %{time_total}\\n"
CURL
  done
  curl -s -K "$home/series.curl" >"$out"
  local bad
  bad=$(awk '$1 != 200' "$out" | wc -l)
  [ "$bad" = 0 ] || echo "warning: $bad answers were not 200" >&2
}

# Median of the second column, in microseconds.
median_us() { awk '{print $2 * 1e6}' "$1" | sort -n | awk '{v[NR]=$1} END {printf "%.0f\n", v[int((NR+1)/2)]}'; }

echo "== 1. translation cost, $STREAMS streams each (load $(cut -d' ' -f1-3 /proc/loadavg))"
run_series "${upstream[long]}/v1/chat/completions" chat_long "$home/warm.txt"  # warm-up
run_series "$gateway/v1/messages" anthropic_long "$home/warm.txt"
declare -A cpu e2e direct
for name in long short; do
  run_series "${upstream[$name]}/v1/chat/completions" "chat_$name" "$home/direct_$name.txt"
  perf_pid=""
  if [ -n "${PERF_DIR:-}" ] && [ "$name" = long ]; then
    perf record -F 999 --call-graph dwarf,8192 -p "$qora_pid" -o "$PERF_DIR/stream.data" >"$PERF_DIR/stream.record.log" 2>&1 &
    perf_pid=$!
    sleep 1
  fi
  before=$(cpu_ns "$qora_pid")
  run_series "$gateway/v1/messages" "anthropic_$name" "$home/gateway_$name.txt"
  after=$(cpu_ns "$qora_pid")
  if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
  cpu[$name]=$(( (after - before) / STREAMS ))
  e2e[$name]=$(median_us "$home/gateway_$name.txt")
  direct[$name]=$(median_us "$home/direct_$name.txt")
done
python3 - "${cpu[long]}" "${cpu[short]}" "${e2e[long]}" "${direct[long]}" "${e2e[short]}" "${direct[short]}" <<'PY'
import sys
cpu_long, cpu_short, e2e_long, direct_long, e2e_short, direct_short = map(float, sys.argv[1:])
print(f"  1,000-event stream: gateway CPU {cpu_long / 1e3:.0f} us per stream = {cpu_long / 1000 / 1e3:.2f} us per upstream frame "
      f"(amortised; target <= 2 us)")
print(f"  10-event stream:    gateway CPU {cpu_short / 1e3:.0f} us per stream")
print(f"  marginal gateway CPU per translated frame: {(cpu_long - cpu_short) / 990 / 1e3:.2f} us")
print(f"  end to end (median): 1,000 events direct {direct_long:.0f} us, through the gateway {e2e_long:.0f} us: "
      f"added {(e2e_long - direct_long) / 1000:.2f} us per frame")
print(f"  end to end (median): 10 events direct {direct_short:.0f} us, through the gateway {e2e_short:.0f} us; "
      f"marginal added per frame {((e2e_long - direct_long) - (e2e_short - direct_short)) / 990:.2f} us")
PY

echo "== 1b. first-event latency, $FIRST_EVENT_RUNS requests each (load $(cut -d' ' -f1-3 /proc/loadavg))"
# From sending the request on an open connection to the first data line of the body: the
# 10-event Chat stream fetched directly, and translated for an Anthropic client.
python3 - "$gateway" "${upstream[short]}" "$home" "$FIRST_EVENT_RUNS" <<'PY'
import http.client, statistics, sys, time, urllib.parse
gateway, direct, home, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def first_event(base, path, body):
    url = urllib.parse.urlparse(base)
    connection = http.client.HTTPConnection(url.hostname, url.port)
    connection.connect()
    start = time.perf_counter()
    connection.request("POST", path, body=body, headers={"Content-Type": "application/json"})
    response = connection.getresponse()
    seen = b""
    while b"data:" not in seen:
        piece = response.read1(65536)
        if not piece:
            break
        seen += piece
    elapsed = time.perf_counter() - start
    response.read()
    connection.close()
    return elapsed * 1e6

chat = open(f"{home}/chat_short.json", "rb").read()
anthropic = open(f"{home}/anthropic_short.json", "rb").read()
for _ in range(20):  # warm-up
    first_event(direct, "/v1/chat/completions", chat)
    first_event(gateway, "/v1/messages", anthropic)
d, g = [], []
for _ in range(runs):
    d.append(first_event(direct, "/v1/chat/completions", chat))
    g.append(first_event(gateway, "/v1/messages", anthropic))
def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]
print(f"  first event direct: p50 {pct(d, 0.5):.0f} us, p99 {pct(d, 0.99):.0f} us; through the gateway (translated): "
      f"p50 {pct(g, 0.5):.0f} us, p99 {pct(g, 0.99):.0f} us")
print(f"  added first-event latency: p50 {pct(g, 0.5) - pct(d, 0.5):.0f} us, p99 {pct(g, 0.99) - pct(d, 0.99):.0f} us "
      f"(target p50 <= 100 us)")
PY

if [ "$HELD" = 0 ]; then
  echo "== 2. skipped (HELD=0)"
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi
echo "== 2. $HELD translated streams held open, one event a second for ${HOLD_SECONDS}s (load $(cut -d' ' -f1-3 /proc/loadavg))"
rss_kb() { awk '/VmRSS/ {print $2}' /proc/"$1"/status; }
echo "  gateway RSS before: $(rss_kb "$qora_pid") kB"
# The sampler writes one RSS figure a second while the held streams run.
( while kill -0 "$qora_pid" 2>/dev/null; do rss_kb "$qora_pid"; sleep 1; done ) >"$home/rss.txt" &
sampler=$!
pids+=("$sampler")
python3 - "$port" "$home/anthropic_slow.json" "$HELD" "$HOLD_SECONDS" <<'PY'
import asyncio, sys, time
port, body_path, held, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
body = open(body_path, "rb").read()
request = (b"POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
opened = 0
results = []

async def one(index):
    global opened
    await asyncio.sleep(index * 0.002)  # a 2 s ramp, so the listener's backlog never overflows
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(request)
    await writer.drain()
    status = (await reader.readline()).split(b" ")[1]
    opened += 1
    data = await reader.read()  # until the gateway closes the connection after the stream
    writer.close()
    results.append((status, data.count(b"event: content_block_delta"), b"event: message_stop" in data))

async def main():
    start = time.monotonic()
    tasks = [asyncio.create_task(one(i)) for i in range(held)]
    while not all(t.done() for t in tasks):
        await asyncio.sleep(1)
        if int(time.monotonic() - start) % 5 == 0:
            print(f"  t={time.monotonic() - start:4.0f}s: {opened} streams open, {len(results)} finished", flush=True)
    failed = [t for t in tasks if t.exception()]
    ok = sum(1 for s, deltas, stopped in results if s == b"200" and stopped)
    deltas = sum(d for _, d, _ in results)
    print(f"  {ok} of {held} streams complete (message_stop), {deltas} text deltas in all, {len(failed)} failed "
          f"in {time.monotonic() - start:.1f}s")
    for t in failed[:3]:
        print(f"  failure: {t.exception()!r}")

asyncio.run(main())
PY
kill "$sampler" 2>/dev/null || true
echo "  gateway RSS while held: peak $(sort -n "$home/rss.txt" | tail -1) kB, median $(sort -n "$home/rss.txt" | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}') kB (target <= 102400 kB); VmHWM $(awk '/VmHWM/ {print $2}' /proc/"$qora_pid"/status) kB; after: $(rss_kb "$qora_pid") kB"
rows=$(bench_request_log "$home/qora/data/gateway.db")
echo "request log: $rows"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
