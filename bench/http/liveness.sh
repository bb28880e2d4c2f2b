#!/usr/bin/env bash
# bench/http/liveness.sh: the daemon's liveness route under load, measured next to nginx in
# the same run, plus its memory idle and with 1,000 idle keep-alive connections, and the
# route's latency while 1,000 clients trickle their headers one byte a second.
# Usage: bench/http/liveness.sh [SECONDS]   (default 10 s per wrk run)
set -euo pipefail
source "$(dirname "$(readlink -f "$0")")/../../dev/lib.sh"

DURATION=${1:-10}
ensure_packages wrk nginx-light curl
build
ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vyr-bench.XXXXXX")
DAEMON= NGINX_UP= HOLD=
cleanup() {
  [[ -z $HOLD ]] || kill "$HOLD" 2>/dev/null || true
  [[ -z $DAEMON ]] || { kill -TERM "$DAEMON" 2>/dev/null; wait "$DAEMON" 2>/dev/null || true; }
  [[ -z $NGINX_UP ]] || nginx -c "$WORK/nginx.conf" -p "$WORK" -s stop 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

ROUTE=/api/v1/dashboard/isalive
cat >"$WORK/post.lua" <<'LUA'
wrk.method = "POST"
LUA

rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
wait_http() {
  for _ in $(seq 100); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$1$ROUTE") == 200 ]] && return 0
    sleep 0.1
  done
  die "nothing answers on port $1"
}
# wrk_run PORT: prints requests/s and the p99 latency of a keep-alive run with 64 connections.
wrk_run() {
  wrk -t2 -c64 -d"${DURATION}s" --latency -s "$WORK/post.lua" "http://127.0.0.1:$1$ROUTE" \
    >"$WORK/wrk.out"
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk.out")
  echo "$rps $p99"
}

PORT=$(free_port)
# The daemon logs each request at the level in force; its output goes nowhere here.
DASHBOARD_ADDR=127.0.0.1:$PORT "$VYR_BUILD/vyr/dashboard/vyr-dashboard" >/dev/null 2>&1 &
DAEMON=$!
wait_http "$PORT"
sleep 1
log "daemon RSS idle: $(rss_mb "$DAEMON") MB (goal <= 25 MB)"

"$VYR_BUILD/bench/conn_hold" 127.0.0.1 "$PORT" 1000 idle 8 >"$WORK/hold.out" &
HOLD=$!
for _ in $(seq 100); do grep -q opened "$WORK/hold.out" && break; sleep 0.1; done
sleep 1
log "daemon RSS with $(awk '/opened/ {print $2}' "$WORK/hold.out") idle keep-alive connections: $(rss_mb "$DAEMON") MB (goal <= 60 MB)"
wait "$HOLD"; HOLD=

read -r d_rps d_p99 < <(wrk_run "$PORT")

NPORT=$(free_port)
mkdir -p "$WORK/logs"
cat >"$WORK/nginx.conf" <<NGX
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$NPORT;
    location = $ROUTE { return 200; }
  }
}
NGX
nginx -c "$WORK/nginx.conf" -p "$WORK"
NGINX_UP=1
wait_http "$NPORT"
read -r n_rps n_p99 < <(wrk_run "$NPORT")
log "liveness, 64 keep-alive connections, ${DURATION}s: daemon $d_rps req/s (p99 $d_p99), nginx $n_rps req/s (p99 $n_p99)"
log "ratio daemon/nginx: $(awk -v a="$d_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", a / b}') (goal >= 0.8)"

"$VYR_BUILD/bench/conn_hold" 127.0.0.1 "$PORT" 1000 trickle $((DURATION + 5)) >"$WORK/hold.out" &
HOLD=$!
for _ in $(seq 100); do grep -q opened "$WORK/hold.out" && break; sleep 0.1; done
sleep 2
read -r s_rps s_p99 < <(wrk_run "$PORT")
wait "$HOLD"; HOLD=
log "liveness while $(awk '/opened/ {print $2}' "$WORK/hold.out") clients trickle headers: $s_rps req/s, p99 $s_p99 (goal p99 < 10 ms)"
