#!/usr/bin/env bash
# bench/config/config.sh: the dashboard configuration in the tree, read and pushed.
#
# 1. getagtdashboardspecconfig with wrk at 32 connections (readadmin token, JSON body naming
#    an agent record that exists in the tree), next to the bare tree reads that the route
#    makes (bench/config/zk_reads.cpp: the same three reads in the same order, through
#    platform/zk on one session shared by 32 threads, with the daemon's TLS files and digest
#    credentials). The two sides alternate, and so does which goes first in a round; the
#    median of the per-round ratios is the result (goal >= 0.7, printed, never checked). Each
#    side's CPU time per request (the daemon's from /proc, the bare program's own) is printed
#    too: on a shared host it moves less than the rates do.
# 2. Push to all: 1,000 fake agents (one fake-agent process: 250 addresses of
#    127.0.1.1-127.0.1.250, which the stack's agent certificate names, on 4 free ports each,
#    so as not to meet other fake agents on :8000), registered straight into the database, then
#    one set-default request per pass. A pass ends when the last agent has received its
#    configuration (the fake agent's request records: the newest arrival time against the
#    time the request was sent). Reported: agents/s, the daemon's CPU time (utime + stime from
#    /proc) per agent, and the fake agents' for scale (theirs includes answering this script's
#    polls, ten a second). The pass goes one agent after another.
#
# Usage: bench/config/config.sh [SECONDS] [ROUNDS] [PASSES]   (default 10 s, 5 rounds, 3 passes)
# Starts and seeds the stack through dev/run (stop a dev/run of the same checkout first). The
# agents table and the run history of the stack's database are emptied.
set -euo pipefail
# shellcheck source=/dev/null
source "$(dirname "$(readlink -f "$0")")/../../dev/lib.sh"
# shellcheck source=bench/http/common.sh
source "$(dirname "$(readlink -f "$0")")/../http/common.sh"

DURATION=${1:-10}
ROUNDS=${2:-5}
PASSES=${3:-3}
AGENTS=1000
ensure_packages wrk curl iproute2 mariadb-client python3
build vyr-dashboard dashctl config_zk_reads
ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vyr-bench.XXXXXX")
RUN='' FAKE=''
cleanup() {
  stop_child "$FAKE"
  stop_child "$RUN"
  rm -rf "$WORK"
}
trap cleanup EXIT

dev_stack "$WORK"
DASHCTL=$VYR_BUILD/tools/dashctl/dashctl
# The tree as the daemon reaches it (dev/run gives the daemon these).
export ZK_URI=$VYR_TEST_ZK_ADDR ZK_DIGEST_PASSWORD=$VYR_TEST_ZK_DIGEST_PASSWORD VYR_ETC_DIR=$STATE/etc
unset ZK_DIGEST_USER
DAEMON=$(ss -Htlnp "sport = :$PORT" | sed -n 's/.*"vyr-dashboard",pid=\([0-9]*\),.*/\1/p' | head -1)
[[ -n $DAEMON ]] || die "no vyr-dashboard listens on port $PORT"
API=http://127.0.0.1:$PORT/api/v1/dashboard
token() { "$DASHCTL" token --key-file "$STATE/product.key" --type uauth --role "$1" --sub bench --exp 3600; }
READ_TOKEN=$(token readadmin)
EXEC_TOKEN=$(token executeadmin)

cpu_ticks() {  # utime + stime of PID, in clock ticks
  local stat
  read -r stat <"/proc/$1/stat"
  stat=${stat##*) }
  awk '{print $12 + $13}' <<<"$stat"
}
TICK_MS=$(awk -v hz="$(getconf CLK_TCK)" 'BEGIN {print 1000 / hz}')

# ---- 1. one agent's record, through the route and bare ----

RECORD=bench-config-agent
"$DASHCTL" tree --agent-record "$RECORD" --value '{"version":3,"fdn":"bench-config-agent","id":"bench-config-agent-id","gatewayservers":["10.1.0.1:9443","10.1.0.2:9443"],"dataservers":["10.1.1.1:9444"],"agentisenabled":"true","agtport":"8000","rcagtport":"8001","scanport":"8002","loglvl":"debug","throttleenabled":"true","throttleduration":30,"Throttlefilelimit":50,"IsOfflineModeActive":"false"}'
BODY="{\"fdn\":\"$RECORD\"}"
answer=$(curl -s -w ' %{http_code}' -X POST -H "Authorization: Bearer $READ_TOKEN" \
  -H 'Content-Type: application/json' -d "$BODY" "$API/getagtdashboardspecconfig")
[[ $answer == *' 200' && $answer == *"\"fdn\":\"$RECORD\""* ]] || die "the route answered: $answer"
log "route's answer: ${answer% 200}"
cat >"$WORK/get.lua" <<LUA
wrk.method = "POST"
wrk.body = '$BODY'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $READ_TOKEN"
LUA
GET_URL=$API/getagtdashboardspecconfig
route_run() {  # route_run SECONDS -> "req/s p99 daemon-CPU-us-per-request"; a non-2xx stops it
  local c0 c1
  c0=$(cpu_ticks "$DAEMON")
  wrk -t2 -c32 -d"$1s" --latency -s "$WORK/get.lua" "$GET_URL" >"$WORK/wrk.out"
  c1=$(cpu_ticks "$DAEMON")
  ! grep -q 'Non-2xx' "$WORK/wrk.out" || { cat "$WORK/wrk.out" >&2; die "the route failed requests"; }
  awk -v t=$((c1 - c0)) -v ms="$TICK_MS" '
    /Requests\/sec/ {rps = $2} $1 == "99%" {p99 = $2}
    /requests in/ {n = $1}
    END {printf "%s %s %.1f\n", rps, p99, t * ms * 1000 / n}' "$WORK/wrk.out"
}
bare_run() {  # bare_run SECONDS -> "req/s p99 CPU-us-per-request"
  # From the daemon's working directory, as the daemon finds its TLS files.
  (cd "$STATE/work" && "$VYR_BUILD/bench/config_zk_reads" "$RECORD" "$1" 32) >"$WORK/bare.out"
  awk '$5 == "failed" && $6 != 0 {exit 1}' "$WORK/bare.out" || { cat "$WORK/bare.out" >&2; die "bare reads failed"; }
  awk '{printf "%s %.2fms %s\n", $2, $11 / 1000, $14}' "$WORK/bare.out"
}
log "warm-up (not counted)"
route_run 2 >/dev/null
bare_run 2 >/dev/null
route_rps=() bare_rps=() ratios=() route_cpu=() bare_cpu=()
for round in $(seq "$ROUNDS"); do
  if ((round % 2)); then
    read -r b_rps b_p99 b_cpu < <(bare_run "$DURATION")
    read -r r_rps r_p99 r_cpu < <(route_run "$DURATION")
  else
    read -r r_rps r_p99 r_cpu < <(route_run "$DURATION")
    read -r b_rps b_p99 b_cpu < <(bare_run "$DURATION")
  fi
  route_rps+=("$r_rps") bare_rps+=("$b_rps") ratios+=("$(ratio "$r_rps" "$b_rps")")
  route_cpu+=("$r_cpu") bare_cpu+=("$b_cpu")
  log "round $round: route $r_rps req/s (p99 $r_p99, daemon CPU $r_cpu us a request);" \
    "bare reads $b_rps req/s (p99 $b_p99, CPU $b_cpu us a request); ratio ${ratios[-1]}"
done

# ---- 2. push to all ----

# Four free ports; a port some other process holds on one of the addresses fails the start,
# and then four others are tried.
CONTROL=
for _ in 1 2 3; do
  ports=() ranges=()
  while ((${#ports[@]} < 4)); do
    p=$(free_port)
    [[ " ${ports[*]} " == *" $p "* ]] || ports+=("$p")
  done
  for p in "${ports[@]}"; do ranges+=("127.0.1.1-127.0.1.250:$p"); done
  start_fake_agents "$WORK" "${ranges[@]}" && break
done
[[ -n $CONTROL ]] || die "the fake agents did not start"
log "$AGENTS fake agents on 127.0.1.1-127.0.1.250, ports ${ports[*]} (control $CONTROL)"

log "registering them (the agents table and run history emptied first)"
{
  echo "DELETE FROM dashboard_runhistory;"
  echo "DELETE FROM dashboard_agents;"
  i=0
  for p in "${ports[@]}"; do
    for a in $(seq 250); do
      i=$((i + 1))
      printf "INSERT INTO dashboard_agents (id,name,iscluster,host,fdn,capabilities) VALUES (UUID(),'push-%04d',0,'127.0.1.%d:%d','fdn-push-%d','health');\n" "$i" "$a" "$p" "$i"
    done
  done
} >"$WORK/seed.sql"
mariadb --no-defaults --protocol=tcp -h "$VYR_TEST_DB_HOST" -P "$VYR_TEST_DB_PORT" \
  -u "$VYR_TEST_DB_USER" -p"$VYR_TEST_DB_PASS" QELDashboard <"$WORK/seed.sql"

received() {  # received -> how many requests the fake agents have recorded
  curl -sf "http://$CONTROL/agents" | python3 -c 'import json,sys; print(sum(a["requests"] for a in json.load(sys.stdin)))'
}
push_rate=() push_cpu=()
: >"$WORK/passes"
for pass in $(seq "$PASSES"); do
  curl -sf -o /dev/null -X POST "http://$CONTROL/reset"  # records and counters
  level=$( ((pass % 2)) && echo debug || echo info)
  d0=$(cpu_ticks "$DAEMON") f0=$(cpu_ticks "$FAKE")
  t0=$(date +%s.%N)
  code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $EXEC_TOKEN" \
    -H 'Content-Type: application/json' \
    -d "{\"version\":1,\"fdn\":\"default\",\"id\":\"default\",\"agtport\":\"8000\",\"loglvl\":\"$level\"}" \
    "$API/setdefaultdashboardspecconfig")
  [[ $code == 200 ]] || die "set-default answered $code"
  n=0
  for _ in $(seq 3000); do  # 5 minutes at most
    n=$(received)
    ((n < AGENTS)) || break
    sleep 0.1
  done
  d1=$(cpu_ticks "$DAEMON") f1=$(cpu_ticks "$FAKE")
  ((n >= AGENTS)) || die "pass $pass: $n of $AGENTS agents received their configuration in 5 minutes"
  # The records: every agent got the new log level and answered; the pass ends at the newest.
  read -r pushed seconds < <(curl -sf "http://$CONTROL/requests" | python3 -c '
import json, sys
t0, level = float(sys.argv[1]), sys.argv[2]
recs = [r for r in json.load(sys.stdin) if r["path"] == "/api/v1/updateagentconfig"
        and r["status"] == 200 and json.loads(r["body"])["Asi"]["loglvl"] == level]
print(len({r["agent"] for r in recs}), max(r["time"] for r in recs) - t0)' "$t0" "$level")
  ((pushed == AGENTS)) || die "pass $pass: $pushed of $AGENTS agents got the new configuration"
  rate=$(awk -v n="$AGENTS" -v s="$seconds" 'BEGIN {printf "%.0f", n / s}')
  cpu=$(awk -v t=$((d1 - d0)) -v ms="$TICK_MS" -v n="$AGENTS" 'BEGIN {printf "%.2f", t * ms / n}')
  fcpu=$(awk -v t=$((f1 - f0)) -v ms="$TICK_MS" -v n="$AGENTS" 'BEGIN {printf "%.2f", t * ms / n}')
  push_rate+=("$rate") push_cpu+=("$cpu")
  printf '%5s %9.2f %9s %16s %18s\n' "$pass" "$seconds" "$rate" "$cpu" "$fcpu" >>"$WORK/passes"
  log "pass $pass: $AGENTS agents in $(printf '%.2f' "$seconds") s ($rate agents/s);" \
    "daemon CPU $cpu ms per agent, fake agents' $fcpu ms per agent"
  sleep 1  # the pass ends with the last agent's answer; let it finish before the next one
done

echo
echo "results ($ROUNDS rounds of ${DURATION}s, $PASSES passes; medians)"
printf '  %-60s %8.2f\n' \
  "getagtdashboardspecconfig, wrk 32 connections (req/s)" "$(printf '%s\n' "${route_rps[@]}" | median)" \
  "bare tree reads (3 a request), 1 session, 32 threads (req/s)" "$(printf '%s\n' "${bare_rps[@]}" | median)" \
  "ratio route/bare, median of rounds (goal >= 0.7)" "$(printf '%s\n' "${ratios[@]}" | median)" \
  "daemon CPU per route request (us)" "$(printf '%s\n' "${route_cpu[@]}" | median)" \
  "bare reads' CPU per request (us)" "$(printf '%s\n' "${bare_cpu[@]}" | median)" \
  "push to all, $AGENTS agents (agents/s)" "$(printf '%s\n' "${push_rate[@]}" | median)" \
  "push to all, daemon CPU (ms per agent)" "$(printf '%s\n' "${push_cpu[@]}" | median)"
echo
printf '%5s %9s %9s %16s %18s\n' pass seconds agents/s "daemon CPU ms/ag" "fake agents ms/ag"
cat "$WORK/passes"
