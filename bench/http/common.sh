# shellcheck shell=bash
# Shared by the HTTP benchmarks that run the daemon through dev/run. Source it after dev/lib.sh.

# start_dev_run WORK: starts the stack and the daemon with dev/run on a free port, in the
# background (RUN: its PID, PORT: the daemon's port, log in WORK/run.log), and waits until the
# liveness route answers. VYR_LOG_LEVEL (default "error", the production level) is passed on.
start_dev_run() {
  PORT=$(free_port)
  log "starting the stack and the daemon with dev/run (log: $1/run.log)"
  VYR_LOG_LEVEL=${VYR_LOG_LEVEL:-error} DASHBOARD_ADDR=127.0.0.1:$PORT "$VYR_REPO/dev/run" \
    >"$1/run.log" 2>&1 &
  RUN=$!
  local _
  for _ in $(seq 3000); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' -X POST \
      "http://127.0.0.1:$PORT/api/v1/dashboard/isalive") == 200 ]] && return 0
    kill -0 "$RUN" 2>/dev/null || { tail -20 "$1/run.log" >&2; die "the daemon did not start"; }
    sleep 0.1
  done
  die "the daemon did not answer within 5 minutes"
}

# stop_child PID: ends a background child of this script (TERM) and reaps it; nothing when PID
# is empty. For the scripts' clean-up on exit.
stop_child() {
  [[ -z $1 ]] || { kill -TERM "$1" 2>/dev/null; wait "$1" 2>/dev/null || true; }
}

# dev_stack WORK: start_dev_run, then STATE (dev/run's state directory) and the stack's
# coordinates (VYR_TEST_*) in this shell.
dev_stack() {
  start_dev_run "$1"
  STATE=$VYR_REPO/.cache/devstack
  # shellcheck source=/dev/null
  source "$STATE/stack.env"
}

# await_control OUT PID: the control address a fake agent prints as the first line of OUT
# ("control 127.0.0.1:PORT"), once printed; empty when the process ended first or after 30 s.
await_control() {
  local out=$1 pid=$2 control=''
  for _ in $(seq 300); do
    control=$(sed -n 's/^control //p' "$out")
    [[ -n $control ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$control"
}

# start_fake_agents DIR ARGS...: starts tools/fake-agent with ARGS and the stack's agent
# certificate (mutual TLS, the stack's CA), its output in DIR/fake.out and DIR/fake.log, and
# waits for its control line: sets FAKE (its PID) and CONTROL. When it does not start (a port
# another process holds on one of the addresses, say), logs why, leaves both empty and
# returns 1, so that the caller can try other ports.
start_fake_agents() {
  local dir=$1
  shift
  "$VYR_REPO/tools/fake-agent/fake-agent" --cert "$VYR_TEST_AGENT_CERT" \
    --key "$VYR_TEST_AGENT_KEY" --client-ca "$VYR_TEST_ZK_CA" "$@" \
    >"$dir/fake.out" 2>"$dir/fake.log" &
  FAKE=$!
  CONTROL=$(await_control "$dir/fake.out" "$FAKE")
  [[ -z $CONTROL ]] || return 0
  wait "$FAKE" 2>/dev/null || true
  FAKE=
  log "fake agents did not start: $(tail -1 "$dir/fake.log")"
  return 1
}

# make_agent_certs CADIR OUTDIR FIRST LAST: a certificate for each IPv4 address of FIRST-LAST
# (inclusive), naming that address only and signed by CADIR/ca.pem, as OUTDIR/ADDR-cert.pem
# and OUTDIR/ADDR-key.pem, for tools/fake-agent --cert-dir. All share one key: the client's
# cost lies in the certificates it checks and keeps, not in the agents' keys. The stack's
# shared agent certificate names all 514 test addresses, which a real agent's never does.
# Certificates already there that still chain to the CA are kept.
make_agent_certs() {
  local ca=$1 out=$2 first=$3 last=$4 addr serial
  if [[ -s $out/$first-cert.pem && -s $out/$last-cert.pem ]] &&
    openssl verify -CAfile "$ca/ca.pem" "$out/$first-cert.pem" "$out/$last-cert.pem" \
      >/dev/null 2>&1; then
    return 0
  fi
  mkdir -p "$out"
  openssl req -new -newkey rsa:2048 -nodes -sha256 -subj "/CN=vyr-fake-agent" \
    -keyout "$out/agent.key" -out "$out/agent.csr" 2>/dev/null
  serial=$((0x$(openssl rand -hex 6)))
  for addr in $(python3 -c 'import ipaddress, sys
a, b = (int(ipaddress.IPv4Address(x)) for x in sys.argv[1:3])
print(" ".join(str(ipaddress.IPv4Address(i)) for i in range(a, b + 1)))' "$first" "$last"); do
    serial=$((serial + 1))
    openssl x509 -req -in "$out/agent.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -sha256 \
      -days 365 -set_serial "$serial" -out "$out/$addr-cert.pem" \
      -extfile <(printf '%s\n' basicConstraints=CA:FALSE \
        keyUsage=critical,digitalSignature,keyEncipherment extendedKeyUsage=serverAuth \
        "subjectAltName=IP:$addr") 2>/dev/null
    ln -f "$out/agent.key" "$out/$addr-key.pem"
  done
}

# median: the median of the numbers on standard input, one a line.
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# ratio A B [DIGITS]: A / B with DIGITS decimals (2).
ratio() { awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN {printf "%.*f", d, a / b}'; }

# wrk_scripts DIR KEYFILE: sets TOKEN (readadmin, for an hour, minted with KEYFILE) and writes
# DIR/count.lua (a POST of "{}" with it) and DIR/alive.lua (a bare POST), for wrk_run.
wrk_scripts() {
  TOKEN=$("$VYR_BUILD/tools/dashctl/dashctl" token --key-file "$2" --type uauth \
    --role readadmin --sub bench --exp 3600)
  cat >"$1/count.lua" <<LUA
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Authorization"] = "Bearer $TOKEN"
LUA
  printf 'wrk.method = "POST"\n' >"$1/alive.lua"
}

# wrk_run SCRIPT URL -> "req/s p99": wrk for DURATION seconds, 2 threads, 32 connections.
wrk_run() {
  wrk -t2 -c32 -d"${DURATION}s" --latency -s "$1" "$2" >"$WORK/wrk.out"
  echo "$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.out") $(awk '$1 == "99%" {print $2}' "$WORK/wrk.out")"
}

# start_nginx DIR LISTEN ROUTE [LINE...]: nginx answering 200 on ROUTE alone, listening on
# LISTEN ("127.0.0.1:PORT", with " ssl" for TLS), each LINE added to its server block; its
# files in DIR (DIR/nginx.conf names it for the stop: nginx -c DIR/nginx.conf -p DIR -s stop).
start_nginx() {
  local dir=$1 listen=$2 route=$3 line
  shift 3
  mkdir -p "$dir/logs"
  {
    echo "worker_processes auto;"
    echo "pid $dir/nginx.pid;"
    echo "error_log $dir/logs/error.log;"
    echo "events { worker_connections 4096; }"
    echo "http {"
    echo "  access_log off;"
    echo "  server {"
    echo "    listen $listen;"
    for line in "$@"; do echo "    $line"; done
    echo "    location = $route { return 200; }"
    echo "  }"
    echo "}"
  } >"$dir/nginx.conf"
  nginx -c "$dir/nginx.conf" -p "$dir"
}
