#!/usr/bin/env bash
# bench/http/tls.sh: the liveness route over TLS with keep-alive, the daemon next to nginx in
# the same run: same certificate (the stack's, for 127.0.0.1), same protocol bounds (those of
# the daemon's tls.config, TLS 1.2-1.3 by default), same load (wrk, 2 threads, 64 kept-alive
# connections), rounds taken in turn so that both meet the same load from other processes.
# Usage: bench/http/tls.sh [SECONDS] [ROUNDS]   (default 10 s per wrk run, 2 rounds)
# dev/run starts and seeds the stack and serves plain HTTP; a second daemon of the same state
# serves TLS on another port. Stop a dev/run of the same checkout first: they share its state.
set -euo pipefail
# shellcheck source=/dev/null
source "$(dirname "$(readlink -f "$0")")/../../dev/lib.sh"
# shellcheck source=/dev/null
source "$VYR_REPO/bench/http/common.sh"

DURATION=${1:-10}
ROUNDS=${2:-2}
ensure_packages wrk nginx curl openssl iproute2
# Only what this script runs: a whole build would compete with the measurement for the cores.
build vyr-dashboard dashctl
ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vyr-bench.XXXXXX")
RUN='' TLS_DAEMON='' NGINX_UP=''
cleanup() {
  stop_child "$TLS_DAEMON"
  stop_child "$RUN"  # dev/run stops its daemon, then its stack
  [[ -z $NGINX_UP ]] || nginx -c "$WORK/nginx.conf" -p "$WORK" -s stop 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

ROUTE=/api/v1/dashboard/isalive
cat >"$WORK/post.lua" <<'LUA'
wrk.method = "POST"
LUA

dev_stack "$WORK"
CERT=$VYR_TEST_AGENT_CERT KEY=$VYR_TEST_AGENT_KEY CA=$VYR_TEST_ZK_CA

# wait_https PORT [PID]: until the liveness route answers 200 over TLS (30 s at most).
wait_https() {
  for _ in $(seq 300); do
    [[ $(curl -s --cacert "$CA" -o /dev/null -w '%{http_code}' -X POST \
      "https://127.0.0.1:$1$ROUTE") == 200 ]] && return 0
    [[ -z ${2:-} ]] || kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# negotiated PORT: the protocol and cipher a default client gets.
negotiated() {
  openssl s_client -connect "127.0.0.1:$1" -CAfile "$CA" </dev/null 2>/dev/null |
    awk '/^New, / {print $2, $NF; exit}'
}
# wrk_run PORT: requests/s and the p99 latency of a keep-alive run with 64 connections.
wrk_run() {
  wrk -t2 -c64 -d"${DURATION}s" --latency -s "$WORK/post.lua" "https://127.0.0.1:$1$ROUTE" \
    >"$WORK/wrk.out"
  echo "$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.out") $(awk '$1 == "99%" {print $2}' "$WORK/wrk.out")"
}

TPORT=$(free_port)
log "starting a TLS daemon on 127.0.0.1:$TPORT (log: $WORK/tls-daemon.log)"
(cd "$STATE/work" && exec env -u DB_URI -u DB_USER -u DB_PASS -u UUID -u ZK_DIGEST_USER \
  ZK_URI="$VYR_TEST_ZK_ADDR" ZK_DIGEST_PASSWORD="$VYR_TEST_ZK_DIGEST_PASSWORD" \
  VYR_ETC_DIR="$STATE/etc" DASHBOARD_ADDR="127.0.0.1:$TPORT" \
  DASHBOARD_TLS_CERT="$CERT" DASHBOARD_TLS_KEY="$KEY" \
  "$VYR_BUILD/vyr/dashboard/vyr-dashboard") >"$WORK/tls-daemon.log" 2>&1 &
TLS_DAEMON=$!
wait_https "$TPORT" "$TLS_DAEMON" || {
  tail -20 "$WORK/tls-daemon.log" >&2
  die "the TLS daemon did not start"
}

# nginx gets the daemon's protocol bounds, read back from a handshake at each end of them.
protocols=()
for v in 1.2 1.3; do
  curl -s -o /dev/null --cacert "$CA" --tlsv"$v" --tls-max "$v" -X POST \
    "https://127.0.0.1:$TPORT$ROUTE" && protocols+=("TLSv$v")
done
NPORT=$(free_port)
start_nginx "$WORK" "127.0.0.1:$NPORT ssl" "$ROUTE" "ssl_certificate $CERT;" \
  "ssl_certificate_key $KEY;" "ssl_protocols ${protocols[*]};"
NGINX_UP=1
wait_https "$NPORT" || die "nginx does not answer on port $NPORT"
log "protocols ${protocols[*]}; negotiated: daemon $(negotiated "$TPORT"), nginx $(negotiated "$NPORT")"

for round in $(seq "$ROUNDS"); do
  read -r d_rps d_p99 < <(wrk_run "$TPORT")
  read -r n_rps n_p99 < <(wrk_run "$NPORT")
  log "round $round, liveness over TLS, 64 keep-alive connections, ${DURATION}s: daemon $d_rps req/s (p99 $d_p99), nginx $n_rps req/s (p99 $n_p99)"
  log "round $round, ratio daemon/nginx: $(awk -v a="$d_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", a / b}') (goal >= 0.8)"
done
