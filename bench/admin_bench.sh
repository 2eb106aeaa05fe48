#!/usr/bin/env bash
# Admin API speed against the real binary on a temporary home: GET /api/config with 20
# providers of 20 models and 20 custom endpoints (wrk, one connection, latency percentiles),
# then the wall time of 50 concurrent custom-endpoint creates, which run one after the other
# under the configuration change lock (each validates, writes and renames config.json).
#
#   bench/admin_bench.sh build-release/qora [seconds]
set -euo pipefail

binary="${1:?usage: admin_bench.sh path/to/qora [seconds]}"
seconds="${2:-10}"
home="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

echo "machine: $(nproc) cores, $(awk '/MemTotal/ {print $2, $3}' /proc/meminfo), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"

python3 - "$home/config.json" "$port" <<'PY'
import json, sys
path, port = sys.argv[1], int(sys.argv[2])
providers = [{"id": f"p{i}", "label": f"Provider {i}", "baseUrl": f"https://p{i}.example/v1", "apiKey": f"sk-{i}",
              "models": [{"id": f"model-{i}-{j}", "label": f"Model {j}"} for j in range(20)]} for i in range(20)]
endpoints = [{"id": f"e{i}", "label": f"Endpoint {i}", "paths": [{"path": f"/e{i}", "protocol": "anthropic"}],
              "routing": {"modelRoutes": {f"m{k}*": f"p{k}:model-{k}-0" for k in range(5)}}} for i in range(20)]
config = {"http": {"enabled": True, "port": port, "host": "127.0.0.1"}, "providers": providers,
          "customEndpoints": endpoints, "logLevel": "warn"}
with open(path, "w") as f:
    json.dump(config, f, indent=2)
PY

QORA_HOME="$home" "$binary" >"$home/out.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || { cat "$home/out.log"; exit 1; }
  sleep 0.1
done
api="http://127.0.0.1:$port"
echo "GET /api/config body: $(curl -s "$api/api/config" | wc -c) bytes"

echo "== wrk -t1 -c1 -d${seconds}s GET /api/config"
wrk -t1 -c1 -d"${seconds}s" --latency "$api/api/config" | sed -n '/Latency Distribution/,/99%/p;/Requests\/sec/p'

echo "== 50 concurrent POST /api/custom-endpoints"
start=$(date +%s.%N)
for i in $(seq 1 50); do
  curl -s -o /dev/null -w '%{http_code}\n' -H 'Content-Type: application/json' \
    -d "{\"id\":\"new$i\",\"label\":\"New $i\",\"path\":\"/new$i\",\"protocol\":\"openai-chat\"}" \
    "$api/api/custom-endpoints" >"$home/status.$i" &
done
wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
end=$(date +%s.%N)
ok=$(cat "$home"/status.* | grep -c '^200$' || true)
echo "answered 200: $ok of 50; wall time: $(python3 -c "print(f'{($end-$start)*1000:.0f} ms')")"
stored=$(python3 -c "import json; print(len(json.load(open('$home/config.json'))['customEndpoints']))")
echo "custom endpoints in config.json: $stored (20 before)"
