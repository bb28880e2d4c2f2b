#!/usr/bin/env bash
# bench/agents/flood.sh: one health listing of 2,000 names that all lead to one agent, which
# answers every health check with a 1 MiB body: what one agent (any agent's token may
# register names) can make a listing hold.
#
# One fake agent (127.0.1.1, mutual TLS with the stack's CA) answers each health check with a
# health record padded to SIZE bytes; NAMES agents, all with its address, are put straight into
# the database (agents and run history emptied first). A second daemon on dev/run's stack (as
# bench/agents/listing.sh starts it) serves one POST getallagents {"limit":NAMES,"offset":1},
# its resident memory sampled every 20 ms. Printed: the listing's time, the memory before, at
# its peak and after, the growth (goal: at most 200 MB), the runs by status in the run
# history once it has answered (goal: none still "running": every run ended within the
# listing's limit), and the reply's "err". Nothing is checked: the figures are printed.
#
# Usage: bench/agents/flood.sh [NAMES]   (default 2000; SIZE=bytes, default 1048576)
set -euo pipefail
# shellcheck source=/dev/null
source "$(dirname "$(readlink -f "$0")")/../../dev/lib.sh"
# shellcheck source=bench/http/common.sh
source "$(dirname "$(readlink -f "$0")")/../http/common.sh"
# shellcheck source=bench/agents/daemon.sh
source "$(dirname "$(readlink -f "$0")")/daemon.sh"

NAMES=${1:-2000}
SIZE=${SIZE:-1048576}
ensure_packages curl mariadb-client python3
build vyr-dashboard dashctl
ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vyr-flood.XXXXXX")
RUN='' FAKE='' DAEMON='' SAMPLER=''
cleanup() {
  stop_child "$SAMPLER"
  stop_child "$DAEMON"
  stop_child "$FAKE"
  stop_child "$RUN"
  rm -rf "$WORK"
}
trap cleanup EXIT

DASHBOARD_METRICS_ADDR='' dev_stack "$WORK"
fake_agents_on_free_port 127.0.1.1 --health "{\"mode\":\"huge-body\",\"size\":$SIZE}"
log "one fake agent on 127.0.1.1:$APORT answering health checks with $SIZE bytes"

log "$NAMES names registered at its address (agents and run history emptied first)"
for i in $(seq 0 $((NAMES - 1))); do printf 'flood-%05d 127.0.1.1:%d\n' "$i" "$APORT"; done |
  seed_agents

DPORT=$(free_port)
TOKEN=$("$VYR_BUILD/tools/dashctl/dashctl" token --key-file "$STATE/product.key" --type uauth \
  --role readadmin --sub bench --exp 3600)
API=http://127.0.0.1:$DPORT/api/v1/dashboard
start_daemon

before=$(rss_kb "$DAEMON")
sampler "$DAEMON" >"$WORK/samples" 2>/dev/null &
SAMPLER=$!
out=$(curl -s -o "$WORK/list.json" -w '%{http_code} %{time_total}' -X POST \
  -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
  -d "{\"query\":\"\",\"limit\":$NAMES,\"offset\":1}" "$API/getallagents")
stop_child "$SAMPLER"
SAMPLER=
after=$(rss_kb "$DAEMON")
read -r code secs <<<"$out"
[[ $code == 200 ]] || die "getallagents answered $code: $(head -c 300 "$WORK/list.json")"
peak=$(awk -v p="$before" '{if ($1 > p) p = $1} END {print p}' "$WORK/samples")

err=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(r.get("err","(none)"), len(r["list"] or []))' "$WORK/list.json")
log "listing of $NAMES names: ${secs} s, reply err and page size: $err"
awk -v b="$before" -v p="$peak" -v a="$after" 'BEGIN {
  printf "RSS before %.1f MB, peak %.1f MB, after %.1f MB: growth %.1f MB (goal <= 200)\n",
    b / 1024, p / 1024, a / 1024, (p - b) / 1024 }'
echo "runs by status once the listing answered:"
dashboard_db -e "SELECT status, COUNT(*) FROM dashboard_runhistory GROUP BY status"
echo "failed runs by cause: answer over the limit $(grep -c 'Error reading response for run health' "$WORK/daemon.log" || true)," \
  "cut by the deadline or not sent $(grep -c 'Error sending run health request' "$WORK/daemon.log" || true)"
sleep 10
log "RSS 10 s later: $(awk '{printf "%.1f MB", $1 / 1024}' <<<"$(rss_kb "$DAEMON")")"
