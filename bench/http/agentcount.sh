#!/usr/bin/env bash
# bench/http/agentcount.sh: authenticated getagentcount over 1,000 agents with wrk at 32
# connections, the liveness route in the same run for scale, and the bare count statement
# from a Connector/C client on 32 connections (bench/sql_bench --raw) for comparison: the same
# statement over the same rows, over mutual TLS as the daemon reaches the database here.
# Usage: bench/http/agentcount.sh [SECONDS] [ROUNDS]   (default 10 s per run, 5 rounds)
# The machine's speed drifts by 10-20 % from one minute to the next on a shared host, so the
# two sides alternate, round after round, and the median of the per-round ratios is the result.
# Starts and seeds the stack through dev/run (stop a dev/run of the same checkout first).
set -euo pipefail
# shellcheck source=/dev/null
source "$(dirname "$(readlink -f "$0")")/../../dev/lib.sh"

DURATION=${1:-10}
ROUNDS=${2:-5}
ensure_packages wrk curl iproute2 mariadb-client
build vyr-dashboard dashctl sql_bench
ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vyr-bench.XXXXXX")
RUN=''
cleanup() {
  [[ -z $RUN ]] || { kill -TERM "$RUN" 2>/dev/null; wait "$RUN" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$(free_port)
log "starting the stack and the daemon with dev/run (log: $WORK/run.log)"
VYR_LOG_LEVEL=${VYR_LOG_LEVEL:-error} DASHBOARD_ADDR=127.0.0.1:$PORT "$VYR_REPO/dev/run" \
  >"$WORK/run.log" 2>&1 &
RUN=$!
for _ in $(seq 3000); do
  [[ $(curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$PORT/api/v1/dashboard/isalive") == 200 ]] && break
  kill -0 "$RUN" 2>/dev/null || { tail -20 "$WORK/run.log" >&2; die "the daemon did not start"; }
  sleep 0.1
done
STATE=$VYR_REPO/.cache/devstack
# shellcheck source=/dev/null
source "$STATE/stack.env"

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

TOKEN=$("$VYR_BUILD/tools/dashctl/dashctl" token --key-file "$STATE/product.key" --type uauth \
  --role readadmin --sub bench --exp 3600)
cat >"$WORK/count.lua" <<LUA
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Authorization"] = "Bearer $TOKEN"
LUA
printf 'wrk.method = "POST"\n' >"$WORK/alive.lua"

wrk_run() {  # wrk_run SCRIPT PATH -> "req/s p99"
  wrk -t2 -c32 -d"${DURATION}s" --latency -s "$1" "http://127.0.0.1:$PORT$2" >"$WORK/wrk.out"
  echo "$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.out") $(awk '$1 == "99%" {print $2}' "$WORK/wrk.out")"
}
curl -s -X POST -H "Authorization: Bearer $TOKEN" -d '{}' \
  "http://127.0.0.1:$PORT/api/v1/dashboard/getagentcount" >"$WORK/count.json"
log "count answer: $(cat "$WORK/count.json")"
# Warm-up, not counted: the daemon's pool opens its connections, both sides fault their pages in.
"$VYR_BUILD/bench/sql_bench" 2 --raw QELDashboard --tls >/dev/null
wrk -t2 -c32 -d2s -s "$WORK/count.lua" "http://127.0.0.1:$PORT/api/v1/dashboard/getagentcount" >/dev/null
ratios=()
sum_raw=0 sum_count=0
for round in $(seq "$ROUNDS"); do
  "$VYR_BUILD/bench/sql_bench" "$DURATION" --raw QELDashboard --tls >"$WORK/sql.out"
  raw=$(awk '/^mean:/ {print $4}' "$WORK/sql.out")
  read -r c_rps c_p99 < <(wrk_run "$WORK/count.lua" /api/v1/dashboard/getagentcount)
  ratio=$(awk -v a="$c_rps" -v b="$raw" 'BEGIN {printf "%.2f", a / b}')
  ratios+=("$ratio")
  sum_raw=$(awk -v a="$sum_raw" -v b="$raw" 'BEGIN {print a + b}')
  sum_count=$(awk -v a="$sum_count" -v b="$c_rps" 'BEGIN {print a + b}')
  log "round $round: bare statement (Connector/C, 32 connections, mutual TLS) $raw stmt/s;" \
    "getagentcount (readadmin token, 32 connections) $c_rps req/s, p99 $c_p99; ratio $ratio"
done
read -r l_rps l_p99 < <(wrk_run "$WORK/alive.lua" /api/v1/dashboard/isalive)
log "liveness (32 connections, for scale): $l_rps req/s, p99 $l_p99"
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')
overall=$(awk -v a="$sum_count" -v b="$sum_raw" 'BEGIN {printf "%.2f", a / b}')
log "ratio getagentcount/bare statement over $ROUNDS rounds: median $median, all rounds together" \
  "$overall (goal >= 0.8)"
