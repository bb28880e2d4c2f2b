#!/usr/bin/env bash
# bench/agents/listing.sh: one getallagents listing of a page of 500 agents, each of which
# answers its health call after 200 ms, next to the floor of that work.
#
# 500 fake agents (one fake-agent process: 127.0.1.1-127.0.2.244, which the stack's agent
# certificate names, on one free port, mutual TLS with the stack's CA, health answered after
# 200 ms) are registered straight into the database (agents and run history emptied first).
# A listing is one POST /api/v1/dashboard/getallagents {"query":"","limit":500,"offset":1}
# with a readadmin token, timed from curl's side: the page read, a run of each of the 500
# agents at once, the page read again.
#
# The floor is bench/agents/listing_floor.cpp: the same statements on 8 Connector/C
# connections over mutual TLS (8 is the listing's lanes, the store threads a listing uses;
# the pool allows 150 open), interleaved per agent as the daemon does, and the same 500 health
# calls in one libcurl multi handle with the daemon's certificate files.
#
# Each round measures, in an order that alternates from round to round:
#   cold: the daemon restarted (the same binary, environment, state directory and working
#         directory as dev/run gives it, on a port of its own), its first listing; the floor
#         with a fresh multi handle;
#   warm: the daemon's next listing, right after (its agent connections are kept until it
#         has been idle for 5 s); the floor after a listing on the same handle.
# Results are the medians of the per-round ratios listing/floor (goals: warm <= 1.3, cold
# <= 1.5; printed, never checked). For each listing the daemon's resident memory (VmRSS) and
# thread count are sampled every 20 ms, and its CPU time (utime + stime) is read before and
# after. After the rounds, the memory 10 s after a cold and after a warm listing.
# Last, bench/db_bench's run check (IsHealthJobRunning) at 100k rows of run history; it
# refills the database's tables, so it comes after everything else.
#
# Usage: bench/agents/listing.sh [ROUNDS]   (default 5)
# AGENT_CERTS=own (default): each agent serves a certificate naming its own address, as on a
# fleet; AGENT_CERTS=shared: all serve the stack's agent certificate, which names 514
# addresses (a client then parses and keeps a far larger certificate per connection).
# Starts the stack through dev/run (stop a dev/run of the same checkout first). dev/run's own
# daemon stays up, idle; the measured daemon is a second one on the same stack.
set -euo pipefail
# shellcheck source=/dev/null
source "$(dirname "$(readlink -f "$0")")/../../dev/lib.sh"
# shellcheck source=bench/http/common.sh
source "$(dirname "$(readlink -f "$0")")/../http/common.sh"
# shellcheck source=bench/agents/daemon.sh
source "$(dirname "$(readlink -f "$0")")/daemon.sh"

ROUNDS=${1:-5}
AGENT_CERTS=${AGENT_CERTS:-own}
[[ $AGENT_CERTS == own || $AGENT_CERTS == shared ]] || die "AGENT_CERTS: own or shared"
AGENTS=500
CONNS=8
ensure_packages curl iproute2 mariadb-client openssl python3
build vyr-dashboard dashctl listing_floor db_bench
ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vyr-bench.XXXXXX")
RUN='' FAKE='' DAEMON='' SAMPLER=''
stop_daemon() {
  [[ -n $DAEMON ]] || return 0
  kill -TERM "$DAEMON" 2>/dev/null || true
  wait "$DAEMON" 2>/dev/null || true
  DAEMON=
}
cleanup() {
  stop_child "$SAMPLER"
  stop_daemon
  stop_child "$FAKE"
  stop_child "$RUN"
  rm -rf "$WORK"
}
trap cleanup EXIT

dev_stack "$WORK"
export VYR_TEST_DB_HOST VYR_TEST_DB_PORT VYR_TEST_DB_USER VYR_TEST_DB_PASS \
  VYR_TEST_DB_CA VYR_TEST_DB_CERT VYR_TEST_DB_KEY

# ---- the agents ----

CERTARGS=()
if [[ $AGENT_CERTS == own ]]; then
  log "a certificate for each agent's address"
  make_agent_certs "$(dirname "$VYR_TEST_ZK_CA")" "$(dirname "$VYR_TEST_ZK_CA")/agents" \
    127.0.1.1 127.0.2.244
  CERTARGS=(--cert-dir "$(dirname "$VYR_TEST_ZK_CA")/agents")
fi
fake_agents_on_free_port 127.0.1.1-127.0.2.244 "${CERTARGS[@]}" --health '{"delayMs":200}'
log "$AGENTS fake agents on 127.0.1.1-127.0.2.244:$APORT, health after 200 ms (control $CONTROL)"

log "registering them (the agents table and run history emptied first)"
for i in $(seq 0 $((AGENTS - 1))); do
  a=$((257 + i))  # 127.0.1.1 + i
  printf 'list-%04d 127.0.%d.%d:%d\n' "$i" $((a / 256)) $((a % 256)) "$APORT"
done | seed_agents

# ---- the measured daemon ----

DPORT=$(free_port)
DASHCTL=$VYR_BUILD/tools/dashctl/dashctl
TOKEN=$("$DASHCTL" token --key-file "$STATE/product.key" --type uauth --role readadmin \
  --sub bench --exp 3600)
API=http://127.0.0.1:$DPORT/api/v1/dashboard

cpu_ticks() {  # utime + stime of PID, in clock ticks
  local stat
  read -r stat <"/proc/$1/stat"
  stat=${stat##*) }
  awk '{print $12 + $13}' <<<"$stat"
}
TICK_MS=$(awk -v hz="$(getconf CLK_TCK)" 'BEGIN {print 1000 / hz}')

# listing -> "ms rss-before-MB rss-peak-MB rss-after-MB threads-max cpu-ms-per-run"
listing() {
  local before c0 c1 out code secs
  before=$(rss_kb "$DAEMON")
  sampler "$DAEMON" >"$WORK/samples" 2>/dev/null &
  SAMPLER=$!
  c0=$(cpu_ticks "$DAEMON")
  out=$(curl -s -o "$WORK/list.json" -w '%{http_code} %{time_total}' -X POST \
    -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    -d "{\"query\":\"\",\"limit\":$AGENTS,\"offset\":1}" "$API/getallagents")
  c1=$(cpu_ticks "$DAEMON")
  kill "$SAMPLER" 2>/dev/null
  wait "$SAMPLER" 2>/dev/null || true
  SAMPLER=
  read -r code secs <<<"$out"
  [[ $code == 200 ]] || die "getallagents answered $code: $(head -c 300 "$WORK/list.json")"
  # Every agent of the page listed, and healthy: its run in this listing reached it.
  python3 - "$WORK/list.json" "$AGENTS" <<'PY' || die "the listing is incomplete"
import json, sys
resp = json.load(open(sys.argv[1]))
agents = resp["list"]
healthy = sum(1 for a in agents if a["health"] == "healthy" and a["runstatus"] == "completed")
if len(agents) != int(sys.argv[2]) or healthy != len(agents):
    print(f"listed {len(agents)}, healthy and completed {healthy}: {json.dumps(agents[:1])}", file=sys.stderr)
    sys.exit(1)
PY
  awk -v ms="$(awk -v s="$secs" 'BEGIN {print s * 1000}')" -v b="$before" \
    -v a="$(rss_kb "$DAEMON")" -v t=$((c1 - c0)) -v tick="$TICK_MS" -v n="$AGENTS" '
    {if ($1 > p) p = $1; if ($2 > th) th = $2}
    END {if (a > p) p = a; if (b > p) p = b
         printf "%.0f %.1f %.1f %.1f %d %.2f\n", ms, b / 1024, p / 1024, a / 1024, th, t * tick / n}' \
    "$WORK/samples"
}

floor_run() {  # floor_run cold|warm -> "ms cpu-ms-per-run connect-ms rss-before peak after (MB)"
  local out
  out=$(cd "$STATE/work" && "$VYR_BUILD/bench/listing_floor" "$1" "$STATE/work/certs" "$CONNS" \
    "$AGENTS" 1) || die "the floor failed: $out"
  awk -v n="$AGENTS" '{printf "%.0f %.2f %.0f %s %s %s\n", $2, $4 / n, $10, $12, $13, $14}' <<<"$out"
}


log "warm-up, not counted: a daemon's listing and a floor listing (pages faulted in, agents' TLS warm)"
start_daemon
listing >/dev/null
floor_run warm >/dev/null

declare -A col
last_cold='' last_warm='' last_floor_cold='' last_floor_warm=''
add() { col[$1]+="$2 "; }  # add COLUMN VALUE
cold_side() {
  stop_daemon
  start_daemon
  out=$(listing)
  read -r ms b p a th cpu <<<"$out"
  add cold_ms "$ms"; add cold_growth "$(awk -v p="$p" -v b="$b" 'BEGIN {print p - b}')"
  add cold_before "$b"; add cold_peak "$p"; add cold_after "$a"; add cold_threads "$th"
  add cold_cpu "$cpu"
  last_cold=$ms
  log "  cold listing ${ms} ms (RSS ${b}/${p}/${a} MB before/peak/after, $th threads, CPU $cpu ms a run)"
}
warm_side() {
  out=$(listing)
  read -r ms b p a th cpu <<<"$out"
  add warm_ms "$ms"; add warm_growth "$(awk -v p="$p" -v b="$b" 'BEGIN {print p - b}')"
  add warm_before "$b"; add warm_peak "$p"; add warm_after "$a"; add warm_threads "$th"
  add warm_cpu "$cpu"
  last_warm=$ms
  log "  warm listing ${ms} ms (RSS ${b}/${p}/${a} MB before/peak/after, $th threads, CPU $cpu ms a run)"
}
floor_side() {  # floor_side cold|warm
  out=$(floor_run "$1")
  read -r ms cpu conn fb fp fa <<<"$out"
  add "floor_$1_ms" "$ms"; add "floor_$1_cpu" "$cpu"
  add "floor_$1_growth" "$(awk -v a="$fa" -v b="$fb" 'BEGIN {print a - b}')"
  printf -v "last_floor_$1" %s "$ms"
  log "  $1 floor ${ms} ms (CPU $cpu ms a run; RSS $fb/$fp/$fa MB before/peak/after;" \
    "its $CONNS connections took $conn ms to open, not counted)"
}
for round in $(seq "$ROUNDS"); do
  log "round $round"
  # Each side's warm listing follows its cold one at once: the daemon lets its agent
  # connections go once it has been idle for 5 s.
  if ((round % 2)); then
    cold_side; warm_side; floor_side cold; floor_side warm
  else
    floor_side cold; floor_side warm; cold_side; warm_side
  fi
  add cold_ratio "$(ratio "$last_cold" "$last_floor_cold")"
  add warm_ratio "$(ratio "$last_warm" "$last_floor_warm")"
done

log "memory 10 s after a listing (a restarted daemon's first, then its next one, 10 s later)"
settle() {  # settle cold|warm: sets settle_cold / settle_warm to "start peak after after-10s" (MB)
  local start ms b p a th cpu
  [[ $1 == warm ]] || { stop_daemon; start_daemon; }
  start=$(awk '{printf "%.1f", $1 / 1024}' <<<"$(rss_kb "$DAEMON")")
  out=$(listing)
  read -r ms b p a th cpu <<<"$out"
  sleep 10
  local at10
  at10=$(awk '{printf "%.1f", $1 / 1024}' <<<"$(rss_kb "$DAEMON")")
  if [[ $1 == warm ]]; then  # idle executor threads end after 30 s
    sleep 25
    at10+=" $(awk '{printf "%.1f", $1 / 1024}' <<<"$(rss_kb "$DAEMON")")"
  fi
  printf -v "settle_$1" '%s %s %s %s' "$start" "$p" "$a" "$at10"
}
settle_cold='' settle_warm=''
settle cold
settle warm
read -r s_cold_start s_cold_peak s_cold_after s_cold_10 <<<"$settle_cold"
read -r s_warm_start s_warm_peak s_warm_after s_warm_10 s_warm_35 <<<"$settle_warm"
stop_daemon

log "the run check at 100k rows of run history (bench/db_bench; it refills the tables)"
"$VYR_BUILD/bench/db_bench" --benchmark_filter='IsHealthJobRunning' >"$WORK/db_bench.out" 2>&1 ||
  { cat "$WORK/db_bench.out" >&2; die "db_bench failed"; }

med() { tr ' ' '\n' <<<"${col[$1]}" | grep . | median; }
echo
echo "results: $AGENTS agents, health after 200 ms, $ROUNDS rounds (medians; floor on $CONNS connections)"
printf '  %-58s %10s %10s\n' "" cold warm
printf '  %-58s %10s %10s\n' \
  "getallagents listing (ms, curl's wall time)" "$(med cold_ms)" "$(med warm_ms)" \
  "floor: Connector/C + libcurl multi (ms)" "$(med floor_cold_ms)" "$(med floor_warm_ms)" \
  "ratio listing/floor, median of rounds (goals 1.5, 1.3)" "$(med cold_ratio)" "$(med warm_ratio)" \
  "daemon RSS before the listing (MB)" "$(med cold_before)" "$(med warm_before)" \
  "daemon RSS peak during it (MB)" "$(med cold_peak)" "$(med warm_peak)" \
  "daemon RSS after it (MB)" "$(med cold_after)" "$(med warm_after)" \
  "daemon RSS growth, peak - before (MB; goal <= 32)" "$(med cold_growth)" "$(med warm_growth)" \
  "daemon threads during the listing (max)" "$(med cold_threads)" "$(med warm_threads)" \
  "daemon CPU per run (ms)" "$(med cold_cpu)" "$(med warm_cpu)" \
  "floor CPU per run (ms)" "$(med floor_cold_cpu)" "$(med floor_warm_cpu)" \
  "floor RSS growth, after - before (MB)" "$(med floor_cold_growth)" "$(med floor_warm_growth)"
echo
echo "per round (ms): cold listing / floor / ratio, warm listing / floor / ratio"
for i in $(seq "$ROUNDS"); do
  pick() { tr ' ' '\n' <<<"${col[$1]}" | grep . | sed -n "${i}p"; }
  printf '  %2d  %6s %6s %5s   %6s %6s %5s\n' "$i" "$(pick cold_ms)" "$(pick floor_cold_ms)" \
    "$(pick cold_ratio)" "$(pick warm_ms)" "$(pick floor_warm_ms)" "$(pick warm_ratio)"
done
echo
echo "memory (MB): at start, peak, after the listing, 10 s after (goal: within 5 MB of start)"
printf '  %-36s %6s %6s %6s %6s\n' "a restarted daemon's first listing" \
  "$s_cold_start" "$s_cold_peak" "$s_cold_after" "$s_cold_10" \
  "its next, 10 s later" "$s_warm_start" "$s_warm_peak" "$s_warm_after" "$s_warm_10"
echo "  35 s after its next (idle executor threads gone): $s_warm_35 MB"
echo
echo "run check (IsHealthJobRunning) at 100k rows of run history, bench/db_bench:"
grep -E '^(IsHealth|Bare|Round|-|Benchmark)' "$WORK/db_bench.out" | sed 's/^/  /' || cat "$WORK/db_bench.out"
