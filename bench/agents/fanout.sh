#!/usr/bin/env bash
# bench/agents/fanout.sh: the agents' health check fanned out to 500 agents at once, in the
# same run by three clients, each in a process of its own:
#   RunHealth       vyr2agent::RunHealth from a caller thread per agent (bench/fanout_vyr2agent)
#   StartRunHealth  vyr2agent::StartRunHealth from one thread, no thread per call
#                   (bench/fanout_vyr2agent --start)
#   bare            a libcurl-multi client written directly against libcurl, the baseline
#                   (bench/fanout_bare)
# One tools/fake-agent process serves the 500 agents on 127.0.1.1-127.0.2.244:8000 over
# mutual TLS (certificates from dev/stack/certs), every health answer delayed 200 ms.
#
# Each trial starts the clients afresh and measures, client after client:
#   cold    first contact: 500 connections, 500 full handshakes
#   warm    WARM_ROUNDS rounds on the kept connections
#   second  after the agents dropped every connection (POST /connections/close) while still
#           running: 500 new connections that can resume their TLS sessions
# Per round: the wall time until the last answer, the CPU time of the client's process per
# call, its resident memory growth (after the round, and at its peak), the handshakes that
# resumed a session, and the fake agent's CPU time (how busy the one agent core was).
# The clients take turns at going first, round after round, so that the machine's drift hits
# them all. Medians over all trials make the table; the targets next to the ratios are goals
# to read, nothing checks them.
#
# The fake agent is Python asyncio on one core, and the clients share the machine's other
# core with it: in the cold rounds its handshakes and the client's bound the wall time
# together (the busy rows say how much of a core the agent took).
#
# Usage: bench/agents/fanout.sh [TRIALS] [WARM_ROUNDS]   (default 3 trials, 5 warm rounds)
# FANOUT_PORT: the agents' port (default 8000).
set -euo pipefail
# shellcheck source=/dev/null
source "$(dirname "$(readlink -f "$0")")/../../dev/lib.sh"

TRIALS=${1:-3}
WARM=${2:-5}
PORT=${FANOUT_PORT:-8000}
FIRST=127.0.1.1
LAST=127.0.2.244
AGENTS=500
DELAY_MS=200
ensure_packages openssl python3 curl
# Only what this script runs: a whole build would compete with the measurement for the cores.
build fanout_vyr2agent fanout_bare
ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vyr-bench.XXXXXX")
AGENT=''
declare -A CPID=() CIN=() COUT=()
cleanup() {
  local name
  for name in "${!CPID[@]}"; do kill "${CPID[$name]}" 2>/dev/null || true; done
  [[ -z $AGENT ]] || kill -TERM "$AGENT" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

log "certificates and the daemon's certs/ layout in $WORK"
"$VYR_REPO/dev/stack/certs" "$WORK/certs" >/dev/null
mkdir -p "$WORK/work/certs/rootCAs" "$WORK/etc"
cp "$WORK/certs/ca.pem" "$WORK/work/certs/rootCAs/SSCert.pem"
cp "$WORK/certs/client-cert.pem" "$WORK/work/certs/servercert.pem"
cp "$WORK/certs/client-key.pem" "$WORK/work/certs/serverkey.pem"
# No TLS settings file: vyr2agent's client takes its defaults (TLS 1.2 to 1.3), as fanout_bare.
export VYR_ETC_DIR=$WORK/etc

"$VYR_REPO/tools/fake-agent/fake-agent" --cert "$WORK/certs/agent-cert.pem" \
  --key "$WORK/certs/agent-key.pem" --client-ca "$WORK/certs/ca.pem" \
  --health "{\"delayMs\":$DELAY_MS}" "$FIRST-$LAST:$PORT" >"$WORK/agent.out" 2>"$WORK/agent.err" &
AGENT=$!
for _ in $(seq 200); do
  grep -q '^control ' "$WORK/agent.out" && break
  kill -0 "$AGENT" 2>/dev/null || { cat "$WORK/agent.err" >&2; die "the fake agent did not start"; }
  sleep 0.1
done
CONTROL=http://$(awk '/^control / {print $2; exit}' "$WORK/agent.out")
[[ $CONTROL != http:// ]] || die "the fake agent printed no control address"
log "fake agent: $AGENTS agents on $FIRST-$LAST:$PORT, mutual TLS, health answers after $DELAY_MS ms"

control() { curl -sf -X "$1" "$CONTROL$2" >/dev/null || die "fake agent control $1 $2 failed"; }
agent_ticks() { awk '{print $14 + $15}' "/proc/$AGENT/stat"; }
TICK=$(getconf CLK_TCK)

# start_client NAME CMD...: starts CMD in $WORK/work, fed and read through two FIFOs, and waits
# for its "ready".
start_client() {
  local name=$1 fin fout line fd
  shift
  rm -f "$WORK/$name.in" "$WORK/$name.out"
  mkfifo "$WORK/$name.in" "$WORK/$name.out"
  (
    # Not the other client's FIFOs: its end of input must come when the script closes it.
    for fd in "${CIN[@]}" "${COUT[@]}"; do eval "exec $fd>&-"; done
    cd "$WORK/work"
    exec "$@" <"$WORK/$name.in" >"$WORK/$name.out" 2>>"$WORK/$name.err"
  ) &
  CPID[$name]=$!
  exec {fin}>"$WORK/$name.in"
  exec {fout}<"$WORK/$name.out"
  CIN[$name]=$fin
  COUT[$name]=$fout
  if ! read -r -t 120 line <&"$fout" || [[ $line != ready ]]; then
    cat "$WORK/$name.err" >&2
    die "$name did not start"
  fi
}

# stop_client NAME: ends its input; it exits.
stop_client() {
  local name=$1 fin=${CIN[$1]} fout=${COUT[$1]}
  exec {fin}>&- {fout}<&-
  wait "${CPID[$name]}" || die "$name exited with status $? (see above)"
  unset "CPID[$name]" "CIN[$name]" "COUT[$name]"
}

ROUND=0
# round NAME PHASE: one round of client NAME, its line of measurements appended to results,
# a short summary in SUMMARY.
round() {
  local name=$1 phase=$2 line t0 t1
  ROUND=$((ROUND + 1))
  t0=$(agent_ticks)
  echo "round $ROUND" >&"${CIN[$name]}"
  read -r -t 300 line <&"${COUT[$name]}" ||
    { cat "$WORK/$name.err" >&2; die "$name gave no answer to round $ROUND"; }
  t1=$(agent_ticks)
  [[ $line == ok=$AGENTS\ * ]] || { cat "$WORK/$name.err" >&2; die "$name, $phase: $line"; }
  echo "$phase $name $line agent_cpu_ms=$(((t1 - t0) * 1000 / TICK))" >>"$WORK/results"
  SUMMARY=$(echo "$line" | awk -v p="$phase" -v n="$name" '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%s/%s %.0f ms", p, n, v["wall_ms"]
    if (v["handshakes"] > 0) printf " (%d of %d resumed)", v["resumed"], v["handshakes"]
  }')
}

# Warm-up, not counted: the fake agent's first 500 connections can cost it more than later
# ones, which would fall on whichever client goes first.
start_client warmup "$VYR_BUILD/bench/fanout_bare" "$WORK/certs" "$FIRST" "$AGENTS" "$PORT"
round warmup warmup
stop_client warmup
control DELETE /requests

: >"$WORK/results"
CLIENTS=(runhealth start bare)
for trial in $(seq "$TRIALS"); do
  start_client runhealth "$VYR_BUILD/bench/fanout_vyr2agent" "$FIRST" "$AGENTS" "$PORT"
  start_client start "$VYR_BUILD/bench/fanout_vyr2agent" --start "$FIRST" "$AGENTS" "$PORT"
  start_client bare "$VYR_BUILD/bench/fanout_bare" "$WORK/certs" "$FIRST" "$AGENTS" "$PORT"
  # Each trial starts with the next client, and each warm round with the next one again.
  first=$(((trial - 1) % 3))
  order=("${CLIENTS[@]:first}" "${CLIENTS[@]:0:first}")
  out=()
  for s in "${order[@]}"; do
    round "$s" cold
    out+=("$SUMMARY")
  done
  sides=("${order[@]}")
  for r in $(seq "$WARM"); do
    sides=("${sides[@]:1}" "${sides[0]}")
    for s in "${sides[@]}"; do
      round "$s" warm
      ((r < WARM)) || out+=("$SUMMARY")
    done
  done
  for s in "${order[@]}"; do
    control POST /connections/close
    round "$s" second
    out+=("$SUMMARY")
  done
  for s in "${CLIENTS[@]}"; do stop_client "$s"; done
  control DELETE /requests
  printf -v joined '%s, ' "${out[@]}"
  log "trial $trial: ${joined%, }"
done

# The table: medians per client and phase; the ratios are each vyr2agent way over bare.
awk -v calls="$AGENTS" '
  function median(list,   a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) {
      t = a[i] + 0
      for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]
      a[j + 1] = t
    }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  # row LABEL FORMAT VALUES... for the three clients, then the two ratios and the target.
  function row(label, fmt, x, y, z, tgt) {
    printf "%-34s " fmt " " fmt " " fmt " %10.2f %10.2f  %s\n", label, x, y, z, x / z, y / z, tgt
  }
  {
    key = $1 SUBSEP $2
    for (i = 3; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    wall[key] = wall[key] " " v["wall_ms"]
    cpu[key] = cpu[key] " " v["cpu_ms"] / calls
    grow[key] = grow[key] " " (v["rss_after_kb"] - v["rss_before_kb"]) / 1024
    peak[key] = peak[key] " " (v["rss_peak_kb"] - v["rss_before_kb"]) / 1024
    res[key] = res[key] " " v["resumed"]
    hs[key] = hs[key] " " v["handshakes"]
    busy[key] = busy[key] " " 100 * v["agent_cpu_ms"] / v["wall_ms"]
    rounds[key]++
  }
  END {
    split("cold warm second", phases, " ")
    split("runhealth start bare", cl, " ")
    name["cold"] = "cold"; name["warm"] = "warm"; name["second"] = "second cold"
    target["cold"] = "<= 1.0"; target["warm"] = "<= 1.1"; target["second"] = ""
    printf "\n%-34s %14s %14s %14s %10s %10s  %s\n", "median over rounds", "RunHealth",
      "StartRunHealth", "bare", "RunH/bare", "Start/bare", "target"
    for (p = 1; p <= 3; p++) {
      ph = phases[p]
      row("wall ms, " name[ph] " (" rounds[ph SUBSEP "bare"] " each)", "%14.1f",
        median(wall[ph SUBSEP cl[1]]),
        median(wall[ph SUBSEP cl[2]]), median(wall[ph SUBSEP cl[3]]), target[ph])
    }
    for (p = 1; p <= 3; p++) {
      ph = phases[p]
      row("CPU ms per call, " name[ph], "%14.3f", median(cpu[ph SUBSEP cl[1]]),
        median(cpu[ph SUBSEP cl[2]]), median(cpu[ph SUBSEP cl[3]]), "")
    }
    for (p = 1; p <= 3; p++) {
      ph = phases[p]
      printf "%-34s", "RSS growth MB, " name[ph] " (peak)"
      for (c = 1; c <= 3; c++) {
        k = ph SUBSEP cl[c]
        printf " %14s", sprintf("%.1f (%.1f)", median(grow[k]), median(peak[k]))
      }
      printf "\n"
    }
    printf "%-34s", "resumed, second cold"
    for (c = 1; c <= 3; c++) {
      k = "second" SUBSEP cl[c]
      printf " %14s", median(res[k]) "/" median(hs[k])
    }
    printf "\n"
    for (p = 1; p <= 3; p++) {
      ph = phases[p]
      printf "%-34s", "fake agent busy, " name[ph]
      for (c = 1; c <= 3; c++) printf " %13.0f%%", median(busy[ph SUBSEP cl[c]])
      printf "\n"
    }
    vb = median(wall["cold" SUBSEP "bare"])
    for (c = 1; c <= 2; c++) {
      va = median(wall["second" SUBSEP cl[c]])
      printf "%s%s second cold / bare first cold: %.1f / %.1f ms = %.2f (target < 1.0)\n",
        c == 1 ? "\n" : "", c == 1 ? "RunHealth" : "StartRunHealth", va, vb, va / vb
    }
  }' "$WORK/results"
