#!/usr/bin/env bash
# The release gateway's threads and resident memory, request log and payload storage on, the
# database on the temporary folder's file system (set TMPDIR to a disk, never a RAM disk).
# Not run by CTest.
#
#   1. idle: threads (by name) and RSS a few seconds after start, RSS split into heap and
#      mapped library files (target: RSS <= 15 MB; threads = the cores of the affinity mask +
#      the log writer + the small pools, which start on first use)
#   2. a burst: wrk -c50 on a 1 KB Chat request for BURST_SECONDS; RSS at its end and
#      SETTLE seconds later (target: within 5 MB of idle after 10 s)
#   3. logins: LOGINS password logins (16 MiB of scrypt each); RSS at their end and SETTLE
#      seconds later (same target)
#   4. 2 MB bodies: a 2 MB Chat request at concurrency 1 for LARGE_SECONDS, p50 and p99
#      (freed memory is kept while requests come, so large bodies pay no page faults)
#   5. idle connections: IDLE_CONNECTIONS connections opened at once and held HOLD_SECONDS
#      without a byte, then closed; peak RSS, and RSS LONG_SETTLE seconds after they closed
#      (target: within 20 MB of idle after 60 s)
#   6. slow readers: SLOW_CLIENTS streamed Chat replies of STREAM_KB each, read by clients that
#      take READ_KB every READ_MS (a 16 KB receive buffer, so the kernel holds little of it;
#      the gateway's send buffer may grow to the kernel's tcp_wmem maximum, 4 MiB by default,
#      so a stream must be well past that for the gateway's own window to show);
#      RSS sampled every second while they read, and LONG_SETTLE seconds after they finish
#      (targets: the peak at most idle + 1 MiB per stream beyond the stored copies; within 20
#      MB of idle after 60 s)
#
# With DETAIL=1 the proportional size and the largest resident mappings follow each figure at
# rest. STEPS names the steps run after the first (all by default): STEPS="5 6" measures the
# idle connections and the slow readers alone.
#
#   make bench && bench/gateway_memory.sh    # BUILD=build-bench BURST_SECONDS=10 SETTLE=10 LOGINS=5
#                                            # IDLE_CONNECTIONS=10000 SLOW_CLIENTS=100 STREAM_KB=16384
#                                            # STEPS="2 3 4 5 6"
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh

BUILD=${BUILD:-build-bench}
BURST_SECONDS=${BURST_SECONDS:-10}
LARGE_SECONDS=${LARGE_SECONDS:-5}
SETTLE=${SETTLE:-10}
LOGINS=${LOGINS:-5}
UPSTREAM_THREADS=${UPSTREAM_THREADS:-2}
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-10000}
HOLD_SECONDS=${HOLD_SECONDS:-5}
SLOW_CLIENTS=${SLOW_CLIENTS:-100}
STREAM_KB=${STREAM_KB:-16384}
READ_KB=${READ_KB:-8}
READ_MS=${READ_MS:-20}
LONG_SETTLE=${LONG_SETTLE:-60}
STEPS=${STEPS:-2 3 4 5 6}
# True when step $1 is to run.
step() { [[ " $STEPS " == *" $1 "* ]]; }
# The idle connections take a client socket and a gateway socket each.
ulimit -Hn 65536 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
bench_prepare "$BUILD"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); affinity mask: $(nproc) cores"

bench_chat_completion "$home/completion.json"
bench_post_script "$home/small.lua" gpt-bench 950
bench_post_script "$home/large.lua" gpt-bench $((2 * 1024 * 1024))
# The login's password record: scrypt N=16384, r=8, p=1 over the password and the salt's hex text.
python3 - "$home/web_auth.json" <<'PY'
import base64, hashlib, json, sys
salt = "00112233445566778899aabbccddeeff"
digest = hashlib.scrypt(b"bench-password", salt=salt.encode(), n=16384, r=8, p=1, maxmem=64 << 20, dklen=64)
with open(sys.argv[1], "w") as f:
    json.dump({"enabled": True, "username": "bench", "passwordHash": base64.b64encode(digest).decode(),
               "passwordSalt": salt}, f)
PY
# A Chat stream of about STREAM_KB: role, text deltas of 400 characters, finish, usage, [DONE].
python3 - "$home/long.sse" "$STREAM_KB" <<'PY'
import json, sys
path, size = sys.argv[1], int(sys.argv[2]) * 1024
head = ('{"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-stream",'
        '"choices":[{"index":0,"delta":')
words = "the quick brown fox jumps over the lazy dog and then returns a value "
out = ["data: " + head + '{"role":"assistant","content":""},"finish_reason":null}]}\n\n']
total, n = len(out[0]), 0
while total < size:
    text = (words * 7)[n % len(words):][:400]
    out.append("data: " + head + json.dumps({"content": text}) + ',"finish_reason":null}]}\n\n')
    total += len(out[-1])
    n += 1
out.append("data: " + head + '{},"finish_reason":"stop"}]}\n\n')
out.append('data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-stream",'
           '"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":' + str(n * 80) + ',"total_tokens":'
           + str(12 + n * 80) + '}}\n\n')
out.append("data: [DONE]\n\n")
open(path, "w").write("".join(out))
PY

"$BUILD/fake_upstream" --threads "$UPSTREAM_THREADS" --json "$home/completion.json" >"$home/upstream.log" 2>&1 &
pids+=($!)
upstream=$(url_of "$home/upstream.log")
"$BUILD/fake_upstream" --threads "$UPSTREAM_THREADS" --sse "$home/long.sse" --pieces 256 >"$home/upstream_stream.log" 2>&1 &
pids+=($!)
stream_upstream=$(url_of "$home/upstream_stream.log")
port=$(bench_free_port)
mkdir -p "$home/qora"
python3 - "$home/qora/config.json" "$port" "$upstream" "$home/web_auth.json" "$stream_upstream" <<'PY'
import json, sys
path, port, upstream, web_auth, stream_upstream = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
config = {"http": {"enabled": True, "port": port, "host": "127.0.0.1"}, "webAuth": json.load(open(web_auth)),
          "providers": [{"id": "chat", "label": "Chat provider", "baseUrl": upstream + "/v1", "apiKey": "sk-upstream",
                         "type": "openai", "models": [{"id": "gpt-bench"}], "defaultModel": "gpt-bench"},
                        {"id": "stream", "label": "Stream provider", "baseUrl": stream_upstream + "/v1",
                         "apiKey": "sk-upstream", "type": "openai", "models": [{"id": "gpt-stream"}],
                         "defaultModel": "gpt-stream"}]}
with open(path, "w") as f:
    json.dump(config, f, indent=2)
PY
gateway="http://127.0.0.1:$port"
bench_start_gateway "$BUILD/qora" "$home/qora" "$gateway" "$home/qora.log"
pids+=("$qora_pid")
echo "gateway pid $qora_pid; database in $home"

rss_kb() { awk '/VmRSS/ {print $2}' /proc/"$qora_pid"/status; }
threads() { ls /proc/"$qora_pid"/task | wc -l; }
# The resident size split into heap and stacks (anonymous) and mapped library files.
rss_parts() { awk '/RssAnon|RssFile/ {printf "%s %s kB ", $1, $2}' /proc/"$qora_pid"/status; }
# With DETAIL=1: the proportional size (library pages shared with other processes count in
# part) and the largest resident mappings (anonymous ones by their address range).
rss_by_mapping() {
  [ "${DETAIL:-0}" = 1 ] || return 0
  awk '/^(Pss|Pss_Anon|Pss_File|Private_Dirty):/ {printf "%s %s kB ", $1, $2} END {print ""}' \
    /proc/"$qora_pid"/smaps_rollup | sed 's/^/    /'
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = ($6 == "" ? $1 : $6)} /^Rss:/ {r[name] += $2}
       END {for (n in r) if (r[n] >= 256) printf "    %6d kB %s\n", r[n], n}' /proc/"$qora_pid"/smaps | sort -rn | head -12
}
# Every thread by name, with how many carry it.
thread_names() { cat /proc/"$qora_pid"/task/*/comm | sed 's/-[0-9]*$/-N/' | sort | uniq -c | awk '{printf "%s x%s, ", $2, $1}'; }

sleep 3
idle=$(rss_kb)
start_idle=$idle
echo "== 1. idle: RSS $idle kB ($(rss_parts)), $(threads) threads (target <= 15360 kB)"
echo "  threads: $(thread_names)"
rss_by_mapping

if step 2; then
echo "== 2. burst: wrk -c50 -d${BURST_SECONDS}s, 1 KB Chat request"
wrk -t2 -c50 -d"${BURST_SECONDS}s" --latency -s "$home/small.lua" "$gateway/v1/chat/completions" >"$home/wrk.txt"
read -r p50 p99 rps < <(bench_wrk_figures "$home/wrk.txt")
after=$(rss_kb)
echo "  $rps req/s, p50 ${p50}us p99 ${p99}us; RSS at the end $after kB, $(threads) threads"
sleep "$SETTLE"
settled=$(rss_kb)
echo "  RSS ${SETTLE}s later: $settled kB ($(rss_parts)), $(( (settled - idle) / 1024 )) MB above idle (target <= 5 MB)"
rss_by_mapping
fi

if step 3; then
echo "== 3. $LOGINS logins"
for _ in $(seq "$LOGINS"); do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    -d '{"username":"bench","password":"bench-password"}' "$gateway/auth/login")
  [ "$code" = 200 ] || echo "warning: login answered $code" >&2
done
after=$(rss_kb)
echo "  RSS at the end $after kB"
sleep "$SETTLE"
settled=$(rss_kb)
echo "  RSS ${SETTLE}s later: $settled kB ($(rss_parts)), $(( (settled - idle) / 1024 )) MB above idle (target <= 5 MB)"
rss_by_mapping
echo "  threads: $(threads): $(thread_names)"
fi

if step 4; then
echo "== 4. 2 MB bodies: wrk -c1 -d${LARGE_SECONDS}s"
wrk -t1 -c1 -d"${LARGE_SECONDS}s" --latency -s "$home/large.lua" "$gateway/v1/chat/completions" >"$home/wrk.txt"
read -r p50 p99 rps < <(bench_wrk_figures "$home/wrk.txt")
echo "  $rps req/s, p50 ${p50}us p99 ${p99}us; RSS at the end $(rss_kb) kB"
sleep "$SETTLE"
echo "  RSS ${SETTLE}s later: $(rss_kb) kB"
fi

# Samples the RSS every second while COMMAND runs; prints the largest sample and the median.
peak_while() {
  "$@" &
  local running=$! samples=()
  while kill -0 "$running" 2>/dev/null; do
    samples+=("$(rss_kb)")
    sleep 1
  done
  wait "$running"
  printf '%s\n' "${samples[@]}" | sort -n | awk '{v[NR] = $1} END {print v[NR], v[int((NR + 1) / 2)]}'
}

# RSS LONG_SETTLE seconds after a burst, against `idle` (target: within 20 MB).
settled_report() {
  sleep "$LONG_SETTLE"
  local settled
  settled=$(rss_kb)
  echo "  RSS ${LONG_SETTLE}s later: $settled kB ($(rss_parts)), $(( (settled - idle) / 1024 )) MB above idle before it," \
    "$(( (settled - start_idle) / 1024 )) MB above idle at start (target <= 20 MB)"
  rss_by_mapping
}

if step 5; then
idle=$(rss_kb)
echo "== 5. $IDLE_CONNECTIONS idle connections held ${HOLD_SECONDS}s, then closed (RSS before: $idle kB)"
idle_connections() {
  python3 - "$port" "$IDLE_CONNECTIONS" "$HOLD_SECONDS" <<'PY' >&2
import socket, sys, time
port, count, hold = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
held = []
for _ in range(count):
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    held.append(s)
time.sleep(hold)
for s in held:
    s.close()
print(f"  {len(held)} connections opened, held and closed")
PY
}
read -r peak _ < <(peak_while idle_connections)
echo "  peak RSS $peak kB, $(( (peak - idle) / 1024 )) MB above idle; RSS at the end $(rss_kb) kB"
settled_report
fi

if step 6; then
idle=$(rss_kb)
echo "== 6. $SLOW_CLIENTS slow readers of $STREAM_KB KB streams, ${READ_KB} KB every ${READ_MS} ms (RSS before: $idle kB)"
echo "  socket buffers (min default max): tcp_wmem $(cat /proc/sys/net/ipv4/tcp_wmem), tcp_rmem $(cat /proc/sys/net/ipv4/tcp_rmem)"
slow_readers() {
  python3 - "$port" "$SLOW_CLIENTS" "$READ_KB" "$READ_MS" "$(wc -c <"$home/long.sse")" <<'PY' >&2
import socket, sys, threading, time
port, clients, read_kb, read_ms, expected = (int(v) for v in sys.argv[1:6])
body = b'{"model":"gpt-stream","stream":true,"messages":[{"role":"user","content":"Tell a long story."}]}'
request = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
complete = []
def read_slowly():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
    s.connect(("127.0.0.1", port))
    s.sendall(request)
    got = bytearray()
    while True:
        piece = s.recv(read_kb * 1024)
        if not piece:
            break
        got += piece
        time.sleep(read_ms / 1000)
    s.close()
    # Chunked framing adds a little to the stream's own bytes.
    complete.append(b"data: [DONE]" in got and len(got) >= expected)
threads = [threading.Thread(target=read_slowly) for _ in range(clients)]
started = time.monotonic()
for t in threads:
    t.start()
for t in threads:
    t.join()
print(f"  {sum(complete)} of {clients} streams arrived whole in {time.monotonic() - started:.1f}s")
PY
}
read -r peak median < <(peak_while slow_readers)
echo "  peak RSS $peak kB, $(( (peak - idle) / 1024 )) MB above idle ($(( (peak - idle) / SLOW_CLIENTS )) kB a stream); RSS at the end $(rss_kb) kB"
echo "  median RSS while they read $median kB ($(( (median - idle) / SLOW_CLIENTS )) kB a stream)"
settled_report
fi
echo "  request log: $(bench_request_log "$home/qora/data/gateway.db")"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
