# Helpers shared by the benchmark scripts that start the fake upstream and the gateway.
# Sourced, not run: `. "$(dirname "$0")/bench_lib.sh"`.

# Checks that BUILD holds the gateway and the fake, makes the temporary folder `home` and stops
# every process in `pids` and removes `home` when the script ends. Prints the machine line.
bench_prepare() {
  local build=$1
  for program in "$build/qora" "$build/fake_upstream"; do
    [ -x "$program" ] || { echo "missing $program: run make bench first" >&2; exit 1; }
  done
  home=$(mktemp -d)
  pids=()
  trap bench_cleanup EXIT
  bench_machine
}

bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$home"
}

# The machine line every script prints beside its figures.
bench_machine() {
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(awk '/MemTotal/ {print $2, $3}' /proc/meminfo)"
}

# A free TCP port on 127.0.0.1.
bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits for the line holding a started program's base URL in its output file and prints it.
url_of() {
  local out=$1
  for _ in $(seq 200); do
    if grep -qm1 '^http://' "$out"; then
      grep -m1 '^http://' "$out"
      return
    fi
    sleep 0.05
  done
  echo "did not start, see:" >&2
  cat "$out" >&2
  exit 1
}

# Starts the gateway BINARY on HOME (whose config.json names the port) and waits until URL
# answers /health. Words after LOG are a command that runs the gateway (valgrind, say). Sets
# qora_pid; the caller adds it to the processes it stops.
bench_start_gateway() {
  local binary=$1 home=$2 url=$3 log=$4
  shift 4
  QORA_HOME="$home" "$@" "$binary" >"$log" 2>&1 &
  qora_pid=$!
  for _ in $(seq 300); do
    curl -sf "$url/health" >/dev/null 2>&1 && return 0
    kill -0 "$qora_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
    sleep 0.1
  done
  echo "the gateway did not answer $url/health" >&2
  exit 1
}

# Prints "p50_us p99_us requests_per_second" from the output of one `wrk --latency` run, and
# warns on standard error of answers that were not 2xx and of socket errors.
bench_wrk_figures() {
  python3 "$(dirname "${BASH_SOURCE[0]}")/wrk_figures.py" "$1"
}

# Writes to FILE a wrk script that POSTs a JSON model request of about 1 KB: MODEL and one user
# message of CHARS characters. Prints the body's size on standard error.
bench_post_script() {
  python3 - "$1" "$2" "$3" <<'PY'
import json, sys
path, model, chars = sys.argv[1], sys.argv[2], int(sys.argv[3])
body = {"model": model, "max_tokens": 256, "messages": [{"role": "user", "content": "x" * chars}]}
text = json.dumps(body, separators=(",", ":"))
with open(path, "w") as f:
    f.write('wrk.method = "POST"\n')
    f.write('wrk.headers["Content-Type"] = "application/json"\n')
    f.write("wrk.body = [[" + text + "]]\n")
print(f"request body: {len(text)} bytes", file=sys.stderr)
PY
}

# Writes to FILE the canned Chat completion the fake upstream answers every POST with.
bench_chat_completion() {
  cat >"$1" <<'JSON'
{"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-bench","choices":[{"index":0,"message":{"role":"assistant","content":"Hello from the fake upstream."},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":7,"total_tokens":19}}
JSON
}

# Prints one line on the request log of the database DB: its rows, how many were completed,
# ended with 200 and have a payload row, and the rows that did not end with 200 by status and
# error. Requests a client cut when its run ended show as status 499; anything else deserves
# a look.
bench_request_log() {
  python3 - "$1" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
total, done, ok = db.execute("SELECT COUNT(*), COUNT(status_code), SUM(status_code = 200) FROM request_logs").fetchone()
payloads = db.execute("SELECT COUNT(*) FROM request_payloads").fetchone()[0]
others = db.execute("SELECT status_code, error_source, error, COUNT(*) FROM request_logs"
                    " WHERE status_code IS NOT 200 GROUP BY 1, 2, 3 ORDER BY 4 DESC LIMIT 5").fetchall()
detail = "; ".join((f"{n} with status {s}" if s is not None else f"{n} still in progress") +
                   (f" ({src}: {err[:120]})" if err else "") for s, src, err, n in others)
print(f"{total} rows, {done} completed, {ok or 0} with status 200, {payloads} payload rows" +
      (f"; not 200: {detail}" if detail else ""))
PY
}

# Starts the gateway BINARY on $home/qora with one Chat provider at UPSTREAM serving MODEL, on a
# free port, and waits for it. Sets gateway (its URL) and qora_pid, and adds it to `pids`.
bench_chat_gateway() {
  local binary=$1 upstream=$2 model=$3
  local port
  port=$(bench_free_port)
  mkdir -p "$home/qora"
  python3 - "$home/qora/config.json" "$port" "$upstream" "$model" <<'PY'
import json, sys
path, port, upstream, model = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
config = {"http": {"enabled": True, "port": port, "host": "127.0.0.1"},
          "providers": [{"id": "chat", "label": "Chat provider", "baseUrl": upstream + "/v1", "apiKey": "sk-upstream",
                         "type": "openai", "models": [{"id": model}], "defaultModel": model}]}
with open(path, "w") as f:
    json.dump(config, f, indent=2)
PY
  gateway="http://127.0.0.1:$port"
  bench_start_gateway "$binary" "$home/qora" "$gateway" "$home/qora.log"
  pids+=("$qora_pid")
}
