#!/usr/bin/env bash
# bench/http/hostile.sh: what hostile requests cost the daemon, none of them with a token.
#  1. A URL-encoded form body of a million keys (9 MB) to getagentcount: reply time, peak
#     memory added (goal <= 4x the body), memory after (goal: back within 10 MB), CPU per MB;
#     once alone, then 8 at once.
#  2. 500 connections that announce a 64 MiB body and send one byte a second: memory grows
#     with the bytes received, not the bytes announced; the liveness route's p99 meanwhile
#     (goal < 10 ms).
#  3. 64 uploads of 60 MB at once, sent whole, without a token: as JSON (never read), then as
#     chunked multipart forms (which may hold a token: read within the daemon's budget for
#     such bodies, 503 past it). Peak memory added (goal <= 256 MB), memory after (goal: back
#     within 10 MB), the liveness route's p99 meanwhile (goal < 10 ms).
# Usage: bench/http/hostile.sh [SECONDS]   (default 15 s of trickling bodies)
# Starts and seeds the stack through dev/run (stop a dev/run of the same checkout first).
set -euo pipefail
# shellcheck source=/dev/null
source "$(dirname "$(readlink -f "$0")")/../../dev/lib.sh"
# shellcheck source=bench/http/common.sh
source "$(dirname "$(readlink -f "$0")")/common.sh"

DURATION=${1:-15}
ensure_packages wrk curl iproute2
build vyr-dashboard dashctl conn_hold
ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vyr-bench.XXXXXX")
RUN='' HOLD=''
cleanup() {
  [[ -z $HOLD ]] || kill "$HOLD" 2>/dev/null || true
  [[ -z $RUN ]] || { kill -TERM "$RUN" 2>/dev/null; wait "$RUN" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT

start_dev_run "$WORK"
ALIVE=http://127.0.0.1:$PORT/api/v1/dashboard/isalive
COUNT=http://127.0.0.1:$PORT/api/v1/dashboard/getagentcount
DAEMON=$(ss -Htlnp "sport = :$PORT" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
[[ -n $DAEMON ]] || die "no process listens on port $PORT"

kb() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
mb() { awk -v v="$1" 'BEGIN {printf "%.1f", v / 1024}'; }

seq -f 'k%07g' 0 999999 | paste -sd'&' | tr -d '\n' >"$WORK/form.txt"
BODY=$(stat -c %s "$WORK/form.txt")
BODY_KB=$((BODY / 1024))
post_form() {
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -X POST \
    -H 'Content-Type: application/x-www-form-urlencoded' --data-binary "@$WORK/form.txt" "$COUNT"
}

# form_round N: N form requests at once; prints the peak added, what stays, CPU per MB.
form_round() {
  local n=$1 before hwm after t0 t1 i
  sleep 1
  before=$(kb "$DAEMON" VmRSS)
  echo 5 >"/proc/$DAEMON/clear_refs"  # resets the peak (VmHWM)
  t0=$(ticks "$DAEMON")
  local pids=()
  for ((i = 0; i < n; i++)); do
    post_form >"$WORK/res.$i" &
    pids+=($!)
  done
  wait "${pids[@]}"
  t1=$(ticks "$DAEMON")
  hwm=$(kb "$DAEMON" VmHWM)
  sleep 1
  after=$(kb "$DAEMON" VmRSS)
  local codes
  codes=$(cut -d' ' -f1 "$WORK"/res.* | sort | uniq -c | tr -s ' ' | tr '\n' ' ')
  local slowest
  slowest=$(cut -d' ' -f2 "$WORK"/res.* | sort -n | tail -1)
  rm -f "$WORK"/res.*
  awk -v n="$n" -v b="$before" -v h="$hwm" -v a="$after" -v body="$BODY_KB" \
    -v cpu=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v codes="$codes" -v slow="$slowest" 'BEGIN {
      printf "  %d at once: replies %s; slowest %.2f s; RSS %.1f -> peak %.1f -> %.1f MB; ",
        n, codes, slow, b / 1024, h / 1024, a / 1024
      printf "peak added %.1f x the body (goal <= 4 per request); kept %.1f MB (goal <= 10); ",
        (h - b) / (n * body), (a - b) / 1024
      printf "CPU %.0f ms per MB\n", cpu * 1000 / hz / (n * body / 1024) }'
}

log "form body of 1,000,000 keys ($(mb "$BODY_KB") MB) to getagentcount, no token"
form_round 1
form_round 1
form_round 8

printf 'wrk.method = "POST"\n' >"$WORK/alive.lua"
alive() {  # alive SECONDS: "req/s, p99" of the liveness route at 32 connections
  wrk -t2 -c32 -d"$1s" --latency -s "$WORK/alive.lua" "$ALIVE" >"$WORK/wrk.out"
  echo "$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.out") req/s, p99 $(awk '$1 == "99%" {print $2}' "$WORK/wrk.out")"
}
log "liveness alone, for reference: $(alive $((DURATION - 5)))"

log "500 connections announcing a 64 MiB body, one byte a second, for ${DURATION}s"
base=$(kb "$DAEMON" VmRSS)
"$VYR_BUILD/bench/conn_hold" 127.0.0.1 "$PORT" 500 body "$DURATION" >"$WORK/hold.out" &
HOLD=$!
for _ in $(seq 100); do grep -q opened "$WORK/hold.out" && break; sleep 0.1; done
sleep 2
early=$(kb "$DAEMON" VmRSS)
during=$(alive $((DURATION - 5)))
late=$(kb "$DAEMON" VmRSS)
wait "$HOLD"
HOLD=
log "  $(head -1 "$WORK/hold.out"); RSS $(mb "$base") MB before, $(mb "$early") MB after 2 s, $(mb "$late") MB after $((DURATION - 3)) s ($((500 * (DURATION - 3) / 1024)) KB received in all)"
log "  $(tail -1 "$WORK/hold.out")"
log "  liveness meanwhile: $during (goal: p99 < 10 ms)"

# upload_round NAME MODE: 64 uploads at once (conn_hold, so that the clients cost little of
# the two CPUs), with the liveness route measured meanwhile.
upload_round() {
  local name=$1 mode=$2 before hwm after
  sleep 1
  before=$(kb "$DAEMON" VmRSS)
  echo 5 >"/proc/$DAEMON/clear_refs"
  "$VYR_BUILD/bench/conn_hold" 127.0.0.1 "$PORT" 64 "$mode" 30 >"$WORK/up.out" &
  local up=$!
  local during
  during=$(alive 3)
  wait "$up" || true
  hwm=$(kb "$DAEMON" VmHWM)
  sleep 2
  after=$(kb "$DAEMON" VmRSS)
  log "  $name: $(cat "$WORK/up.out"); RSS $(mb "$before") -> peak $(mb "$hwm") -> $(mb "$after") MB: peak added $(mb $((hwm - before))) MB (goal <= 256), kept $(mb $((after - before))) MB (goal <= 10); liveness meanwhile: $during (goal: p99 < 10 ms)"
}
log "64 uploads of 60 MB at once, no token"
upload_round "JSON" upload
upload_round "chunked multipart" upload-form
