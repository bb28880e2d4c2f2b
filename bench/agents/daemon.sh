# shellcheck shell=bash
# The daemon measured by the agent benchmarks, and its readings from /proc. Source it after
# dev/lib.sh and dev_stack (bench/http/common.sh); start_daemon uses STATE, DPORT, API and
# WORK, and sets DAEMON.

# As dev/run starts its daemon: its working directory (the agent client's certificates), the
# tree's address and credentials, the configuration directory; nothing of the database in the
# environment (the tree has it).
start_daemon() {
  (cd "$STATE/work" && exec env -u ZK_DIGEST_USER -u UUID -u DB_URI -u DB_USER -u DB_PASS \
    ZK_URI="$VYR_TEST_ZK_ADDR" ZK_DIGEST_PASSWORD="$VYR_TEST_ZK_DIGEST_PASSWORD" \
    VYR_ETC_DIR="$STATE/etc" DASHBOARD_ADDR="127.0.0.1:$DPORT" \
    "$VYR_BUILD/vyr/dashboard/vyr-dashboard") >>"$WORK/daemon.log" 2>&1 &
  DAEMON=$!
  for _ in $(seq 300); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' -X POST "$API/isalive") == 200 ]] && return 0
    kill -0 "$DAEMON" 2>/dev/null || { tail -20 "$WORK/daemon.log" >&2; die "the daemon did not start"; }
    sleep 0.05
  done
  die "the daemon did not answer within 15 s"
}

rss_kb() { awk '$1 == "VmRSS:" {print $2}' "/proc/$1/status"; }
# sampler PID: "rss-kB threads" every 20 ms to WORK/samples until killed.
sampler() {
  local pid=$1 k v _ t
  while :; do
    while read -r k v _; do
      [[ $k == VmRSS: ]] && break
    done <"/proc/$pid/status"
    t=("/proc/$pid/task/"*)
    echo "$v ${#t[@]}"
    sleep 0.02
  done
}
