#!/usr/bin/env bash
# bench/http/metrics.sh: what counting costs the requests. Two daemons on the same stack, one
# without DASHBOARD_METRICS_ADDR (nothing counted is served) and one with it, scraped once a
# second while it is measured; the liveness route and an authenticated getagentcount each run
# under wrk against one daemon, then the other, the order swapped every round. The ratio
# on/off per route is the median over the rounds (goal: 1.00 within the noise, which is
# 10-20 % on a shared host from one minute to the next, hence the alternation).
# Usage: bench/http/metrics.sh [SECONDS] [ROUNDS]   (default 10 s per run, 4 rounds)
# Starts and seeds the stack through dev/run (stop a dev/run of the same checkout first).
set -euo pipefail
# shellcheck source=/dev/null
source "$(dirname "$(readlink -f "$0")")/../../dev/lib.sh"
# shellcheck source=bench/http/common.sh
source "$(dirname "$(readlink -f "$0")")/common.sh"

DURATION=${1:-10}
ROUNDS=${2:-4}
ensure_packages wrk curl iproute2
build vyr-dashboard dashctl
ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vyr-bench.XXXXXX")
RUN='' ON='' SCRAPER=''
cleanup() {
  stop_child "$SCRAPER"
  stop_child "$ON"
  stop_child "$RUN"
  rm -rf "$WORK"
}
trap cleanup EXIT

# The daemon dev/run starts is the one without metrics.
unset DASHBOARD_METRICS_ADDR
dev_stack "$WORK"
OFF_PORT=$PORT
OFF_PID=$(ss -Htlnp "sport = :$OFF_PORT" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
[[ -n $OFF_PID ]] || die "no process listens on port $OFF_PORT"

# The second daemon: the first one's environment and working directory, its own addresses.
ON_PORT=$(free_port)
METRICS_PORT=$(free_port)
mapfile -d '' ENVIRON <"/proc/$OFF_PID/environ"
(cd "/proc/$OFF_PID/cwd" && exec env -i "${ENVIRON[@]}" DASHBOARD_ADDR="127.0.0.1:$ON_PORT" \
  DASHBOARD_METRICS_ADDR="127.0.0.1:$METRICS_PORT" "$VYR_BUILD/vyr/dashboard/vyr-dashboard") \
  >"$WORK/on.log" 2>&1 &
ON=$!
for _ in $(seq 300); do
  curl -sf -o /dev/null "http://127.0.0.1:$METRICS_PORT/metrics" && break
  kill -0 "$ON" 2>/dev/null || { tail -20 "$WORK/on.log" >&2; die "the daemon with metrics did not start"; }
  sleep 0.1
done
log "daemons: metrics off on :$OFF_PORT, on on :$ON_PORT (metrics on :$METRICS_PORT)"

wrk_scripts "$WORK" "$STATE/product.key"

# measure SIDE ROUTE SCRIPT -> "req/s p99"; the side with metrics is scraped every second.
measure() {
  local port=$OFF_PORT
  if [[ $1 == on ]]; then
    port=$ON_PORT
    # Bounded: it ends by itself shortly after the run even if nothing stops it.
    (for _ in $(seq $((DURATION + 5))); do
      curl -s -o /dev/null "http://127.0.0.1:$METRICS_PORT/metrics"
      sleep 1
    done) &
    SCRAPER=$!
  fi
  wrk_run "$3" "http://127.0.0.1:$port/api/v1/dashboard/$2"
  stop_child "$SCRAPER"
  SCRAPER=''
}

for side in off on; do  # warm-up, not counted: pools open, pages fault in
  port=$OFF_PORT
  [[ $side == off ]] || port=$ON_PORT
  wrk -t2 -c32 -d2s -s "$WORK/count.lua" "http://127.0.0.1:$port/api/v1/dashboard/getagentcount" >/dev/null
done

declare -A ratios
for round in $(seq "$ROUNDS"); do
  order=(off on)
  ((round % 2)) || order=(on off)
  for route in isalive getagentcount; do
    script=$WORK/alive.lua
    [[ $route == isalive ]] || script=$WORK/count.lua
    declare -A rps p99
    for side in "${order[@]}"; do
      read -r "rps[$side]" "p99[$side]" < <(measure "$side" "$route" "$script")
    done
    r=$(ratio "${rps[on]}" "${rps[off]}" 3)
    ratios[$route]+="$r "
    log "round $round, $route (32 connections, ${order[0]} first): off ${rps[off]} req/s" \
      "(p99 ${p99[off]}), on ${rps[on]} req/s (p99 ${p99[on]}); on/off $r"
  done
done

scrape=$(curl -s "http://127.0.0.1:$METRICS_PORT/metrics")
log "counted by the daemon with metrics: $(grep -c '^vyr_dashboard_http_requests_total{' <<<"$scrape") route/code series," \
  "$(awk '/^vyr_dashboard_http_requests_total\{/ {n += $2} END {print n}' <<<"$scrape") requests;" \
  "scrape of $(wc -c <<<"$scrape") bytes"
for route in isalive getagentcount; do
  # shellcheck disable=SC2086
  log "$route on/off over $ROUNDS rounds: median $(printf '%s\n' ${ratios[$route]} | median)" \
    "(goal 1.00 within the noise)"
done
