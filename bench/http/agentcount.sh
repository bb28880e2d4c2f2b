#!/usr/bin/env bash
# bench/http/agentcount.sh: authenticated getagentcount over 1,000 agents with wrk at 32
# connections, the liveness route in the same run for scale, and the bare count statement
# from a Connector/C client on 32 connections (bench/sql_bench --raw) for comparison: the same
# statement over the same rows, over mutual TLS as the daemon reaches the database here.
# Each round also measures a bare HTTP front for that statement (bench/sql_bench --front: a
# thread and a connection per client, no token, no pool, no logging, the normal scheduling
# policy), what the HTTP hop alone costs on this machine. The daemon's handler threads run
# under the batch policy (DASHBOARD_SCHED), which spares the database the preemptions that
# the front's threads inflict, so the daemon can come out ahead of the front.
# Usage: bench/http/agentcount.sh [SECONDS] [ROUNDS]   (default 10 s per run, 5 rounds)
# The machine's speed drifts by 10-20 % from one minute to the next on a shared host, so the
# sides alternate, round after round, and the median of the per-round ratios is the result.
# Starts and seeds the stack through dev/run (stop a dev/run of the same checkout first).
set -euo pipefail
# shellcheck source=/dev/null
source "$(dirname "$(readlink -f "$0")")/../../dev/lib.sh"
# shellcheck source=bench/http/common.sh
source "$(dirname "$(readlink -f "$0")")/common.sh"

DURATION=${1:-10}
ROUNDS=${2:-5}
ensure_packages wrk curl iproute2 mariadb-client
build vyr-dashboard dashctl sql_bench
ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vyr-bench.XXXXXX")
RUN='' FRONT=''
cleanup() {
  stop_child "$FRONT"
  stop_child "$RUN"
  rm -rf "$WORK"
}
trap cleanup EXIT

dev_stack "$WORK"

log "seeding 1,000 agents (a fifth of them unhealthy)"
{
  echo "DELETE FROM dashboard_agents;"
  for i in $(seq 1000); do
    h=ok
    ((i % 5)) || h=unhealthy
    printf "INSERT INTO dashboard_agents (id,name,iscluster,host,fdn,capabilities,health) VALUES (UUID(),'bench-%04d',0,'10.0.0.%d:8000','fdn-%d','health','%s');\n" "$i" $((i % 250)) "$i" "$h"
  done
} >"$WORK/seed.sql"
mariadb --no-defaults --protocol=tcp -h "$VYR_TEST_DB_HOST" -P "$VYR_TEST_DB_PORT" \
  -u "$VYR_TEST_DB_USER" -p"$VYR_TEST_DB_PASS" QELDashboard <"$WORK/seed.sql"

wrk_scripts "$WORK" "$STATE/product.key"
sum() { awk -v a="$1" -v b="$2" 'BEGIN {print a + b}'; }

COUNT_URL=http://127.0.0.1:$PORT/api/v1/dashboard/getagentcount
FRONT_PORT=$(free_port)
FRONT_URL=http://127.0.0.1:$FRONT_PORT/api/v1/dashboard/getagentcount
"$VYR_BUILD/bench/sql_bench" --front "$FRONT_PORT" QELDashboard --tls >"$WORK/front.log" 2>&1 &
FRONT=$!
for _ in $(seq 100); do
  curl -s -o /dev/null -X POST -d '{}' "$FRONT_URL" && break
  kill -0 "$FRONT" 2>/dev/null || { cat "$WORK/front.log" >&2; die "the bare HTTP front did not start"; }
  sleep 0.1
done
curl -s -X POST -H "Authorization: Bearer $TOKEN" -d '{}' "$COUNT_URL" >"$WORK/count.json"
log "count answer: $(cat "$WORK/count.json")"
log "bare front's answer: $(curl -s -X POST -d '{}' "$FRONT_URL")"
# Warm-up, not counted: the daemon's pool opens its connections, all sides fault their pages in.
"$VYR_BUILD/bench/sql_bench" 2 --raw QELDashboard --tls >/dev/null
wrk -t2 -c32 -d2s -s "$WORK/count.lua" "$COUNT_URL" >/dev/null
wrk -t2 -c32 -d2s -s "$WORK/count.lua" "$FRONT_URL" >/dev/null
ratios=() front_ratios=()
sum_raw=0 sum_count=0 sum_front=0
for round in $(seq "$ROUNDS"); do
  "$VYR_BUILD/bench/sql_bench" "$DURATION" --raw QELDashboard --tls >"$WORK/sql.out"
  raw=$(awk '/^mean:/ {print $4}' "$WORK/sql.out")
  read -r f_rps _ < <(wrk_run "$WORK/count.lua" "$FRONT_URL")
  read -r c_rps c_p99 < <(wrk_run "$WORK/count.lua" "$COUNT_URL")
  ratios+=("$(ratio "$c_rps" "$raw")")
  front_ratios+=("$(ratio "$f_rps" "$raw")")
  sum_raw=$(sum "$sum_raw" "$raw")
  sum_count=$(sum "$sum_count" "$c_rps")
  sum_front=$(sum "$sum_front" "$f_rps")
  log "round $round: bare statement (Connector/C, 32 connections, mutual TLS) $raw stmt/s;" \
    "bare HTTP front $f_rps req/s (ratio $(ratio "$f_rps" "$raw"));" \
    "getagentcount (readadmin token, 32 connections) $c_rps req/s, p99 $c_p99; ratio ${ratios[-1]}"
done
read -r l_rps l_p99 < <(wrk_run "$WORK/alive.lua" "http://127.0.0.1:$PORT/api/v1/dashboard/isalive")
log "liveness (32 connections, for scale): $l_rps req/s, p99 $l_p99"
log "bare HTTP front/bare statement: median $(printf '%s\n' "${front_ratios[@]}" | median)," \
  "all rounds together $(ratio "$sum_front" "$sum_raw") (for reference)"
log "ratio getagentcount/bare statement over $ROUNDS rounds: median" \
  "$(printf '%s\n' "${ratios[@]}" | median), all rounds together $(ratio "$sum_count" "$sum_raw")" \
  "(goal >= 0.8)"
