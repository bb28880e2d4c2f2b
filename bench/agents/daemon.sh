# shellcheck shell=bash
# The agent benchmarks' fake agents, their rows in the database, the daemon measured and its
# readings from /proc. Source it after dev/lib.sh and bench/http/common.sh; the functions use
# what dev_stack sets (STATE, VYR_TEST_*) and WORK, start_daemon also DPORT and API.

# fake_agents_on_free_port ADDRESSES ARGS...: start_fake_agents with ARGS on ADDRESSES (an
# address or a FIRST-LAST range) and a free port, another one when a process holds that port
# on one of the addresses; sets APORT (and FAKE, CONTROL).
fake_agents_on_free_port() {
  local addresses=$1
  shift
  APORT=''
  for _ in 1 2 3; do
    APORT=$(free_port)
    start_fake_agents "$WORK" "$@" "$addresses:$APORT" && return 0
  done
  die "the fake agents did not start"
}

# seed_agents: the agents table then holds exactly the agents of the "NAME HOST" lines on
# standard input (non-cluster, fdn "fdn-NAME", capability "health"); the run history is
# emptied.
seed_agents() {
  {
    echo "DELETE FROM dashboard_runhistory;"
    echo "DELETE FROM dashboard_agents;"
    local name host
    while read -r name host; do
      printf "INSERT INTO dashboard_agents (id,name,iscluster,host,fdn,capabilities) VALUES (UUID(),'%s',0,'%s','fdn-%s','health');\n" \
        "$name" "$host" "$name"
    done
  } >"$WORK/seed.sql"
  # shellcheck disable=SC2119 # the statements come on standard input
  dashboard_db <"$WORK/seed.sql"
}

# dashboard_db ARGS...: the mariadb client on the stack's QELDashboard, without column names.
# shellcheck disable=SC2120 # arguments are optional
dashboard_db() {
  mariadb --no-defaults --protocol=tcp -h "$VYR_TEST_DB_HOST" -P "$VYR_TEST_DB_PORT" \
    -u "$VYR_TEST_DB_USER" -p"$VYR_TEST_DB_PASS" -N QELDashboard "$@"
}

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
