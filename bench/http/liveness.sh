#!/usr/bin/env bash
# bench/http/liveness.sh: the daemon's liveness route under load, measured next to nginx in
# the same run, plus its memory idle and with 1,000 idle keep-alive connections, and the
# route's latency while 1,000 clients trickle their headers one byte a second.
# Usage: bench/http/liveness.sh [SECONDS]   (default 10 s per wrk run)
# The daemon needs its stack (tree, database, keys): dev/run starts and seeds it, with the log
# level VYR_LOG_LEVEL (default "error", the production level; at "debug" the liveness route
# writes lines and runs on the executor instead of the network thread). Stop a dev/run of the
# same checkout first: they share its state directory.
set -euo pipefail
# shellcheck source=/dev/null
source "$(dirname "$(readlink -f "$0")")/../../dev/lib.sh"
# shellcheck source=/dev/null
source "$VYR_REPO/bench/http/common.sh"

DURATION=${1:-10}
ensure_packages wrk nginx-light curl iproute2
# Only what this script runs: a whole build would compete with the measurement for the cores.
build vyr-dashboard dashctl conn_hold
ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vyr-bench.XXXXXX")
RUN='' DAEMON='' NGINX_UP='' HOLD=''
cleanup() {
  [[ -z $HOLD ]] || kill "$HOLD" 2>/dev/null || true
  # dev/run stops the daemon, then its stack.
  [[ -z $RUN ]] || { kill -TERM "$RUN" 2>/dev/null; wait "$RUN" 2>/dev/null || true; }
  [[ -z $NGINX_UP ]] || nginx -c "$WORK/nginx.conf" -p "$WORK" -s stop 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

ROUTE=/api/v1/dashboard/isalive
cat >"$WORK/post.lua" <<'LUA'
wrk.method = "POST"
LUA

rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
# wait_http PORT [TRIES [PID]]: until the liveness route answers 200, polling every 0.1 s;
# fails when TRIES run out or PID has ended.
wait_http() {
  for _ in $(seq "${2:-100}"); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$1$ROUTE") == 200 ]] && return 0
    [[ -z ${3:-} ]] || kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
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
log "starting the stack and the daemon with dev/run (log: $WORK/run.log)"
VYR_LOG_LEVEL=${VYR_LOG_LEVEL:-error} DASHBOARD_ADDR=127.0.0.1:$PORT "$VYR_REPO/dev/run" \
  >"$WORK/run.log" 2>&1 &
RUN=$!
wait_http "$PORT" 3000 "$RUN" || {
  tail -20 "$WORK/run.log" >&2
  die "the daemon did not start"
}
DAEMON=$(ss -Htlnp "sport = :$PORT" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
[[ -n $DAEMON ]] || die "no process listens on port $PORT"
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
start_nginx "$WORK" "127.0.0.1:$NPORT" "$ROUTE"
NGINX_UP=1
wait_http "$NPORT" || die "nginx does not answer on port $NPORT"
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
