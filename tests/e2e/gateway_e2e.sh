#!/usr/bin/env bash
# Starts the real gateway binary twice on a temporary home and checks it with curl: the first
# start creates its files, the second reuses them; then the web login is switched on and a
# guarded admin route is called with the session cookie. Prints the idle resident memory.
set -euo pipefail

binary="$1"
home="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

start() {
  QORA_HOME="$home" PORT="$port" "$binary" >"$home/out.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || fail "gateway exited: $(cat "$home/out.log")"
    sleep 0.1
  done
  fail "gateway did not answer /health"
}

stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }

start
[ "$(curl -s "http://127.0.0.1:$port/health")" = '{"status":"ok"}' ] || fail "health body"
for f in config.json data/gateway.db logs; do [ -e "$home/$f" ] || fail "missing $f"; done
# The folders it made and the database are the owner's alone.
for f in data logs; do [ "$(stat -c %a "$home/$f")" = 700 ] || fail "$f mode $(stat -c %a "$home/$f")"; done
[ "$(stat -c %a "$home/data/gateway.db")" = 600 ] || fail "gateway.db mode $(stat -c %a "$home/data/gateway.db")"
# The soft descriptor limit was raised to the hard one.
awk '/Max open files/ { exit !($4 == $5 || ($5 == "unlimited" && $4 == 1048576)) }' "/proc/$pid/limits" \
  || fail "descriptor limit: $(grep 'Max open files' "/proc/$pid/limits")"
# A name that is not this machine's is refused on every route.
[ "$(curl -s -H 'Host: rebound.example' "http://127.0.0.1:$port/health")" = '{"error":"Host not allowed"}' ] \
  || fail "foreign Host served"
config_before="$(cat "$home/config.json")"
echo "idle resident memory: $(awk '/VmRSS/ {print $2, $3}' "/proc/$pid/status")"
stop

start
[ "$(cat "$home/config.json")" = "$config_before" ] || fail "second start rewrote config.json"

api="http://127.0.0.1:$port"
json=(-H 'Content-Type: application/json')
curl -sf "${json[@]}" -d '{"enabled":true,"username":"admin","password":"secret1"}' "$api/api/auth/web" >/dev/null \
  || fail "enabling login"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$api/api/auth/web")" = 401 ] || fail "guard without cookie"
cookie="$(curl -s -D - -o /dev/null "${json[@]}" -d '{"username":"admin","password":"secret1"}' "$api/auth/login" \
  | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \(qora_session=[^;]*\).*/\1/p')"
[ -n "$cookie" ] || fail "no session cookie"
[ "$(curl -s -H "Cookie: $cookie" "$api/api/auth/web")" = '{"enabled":true,"hasPassword":true,"username":"admin"}' ] \
  || fail "guarded route with cookie"
stop
echo "ok"
