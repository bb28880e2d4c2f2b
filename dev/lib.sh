# shellcheck shell=bash
# Shared helpers of dev/run, dev/test and dev/stack/*. Source it; it only defines things.
# The callers run under `set -euo pipefail`.

VYR_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VYR_STACK_BIN=$VYR_REPO/dev/stack

# Every Debian package the build, the tests and the local stack need, in one place.
VYR_PACKAGES=(
  cmake ninja-build g++ pkg-config ccache git lld
  libboost1.81-dev libssl-dev openssl libcurl4-openssl-dev libmariadb-dev
  unixodbc-dev tdsodbc odbc-mariadb uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  mariadb-server mariadb-client zookeeper default-jre-headless
  procps iproute2 wrk curl ca-certificates python3
  libsystemd-dev systemd dpkg-dev adduser
  python3-jsonschema python3-yaml
)

die() {
  echo "${0##*/}: $*" >&2
  exit 1
}

# A progress line with the seconds since the calling script started.
log() { printf '[%4ds] %s\n' "$SECONDS" "$*"; }

abspath() {
  mkdir -p "$1"
  (cd "$1" && pwd)
}

# ensure_packages [PKG...]: installs what is missing of PKG... (default: all of VYR_PACKAGES).
ensure_packages() {
  local want=("$@") missing=() p status
  ((${#want[@]})) || want=("${VYR_PACKAGES[@]}")
  for p in "${want[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
    [[ $status == ii* ]] || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if ((EUID != 0)); then
    die "missing Debian packages: ${missing[*]}
  install them as root: apt-get install ${missing[*]}"
  fi
  log "installing ${missing[*]}"
  # Keep the packages' own services (a system MariaDB on 3306, ZooKeeper on 2181 and 8080)
  # from starting: the stack runs its own servers.
  local policy=/usr/sbin/policy-rc.d own_policy=
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=1
  fi
  local rc=0
  {
    apt-get update -q &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        -o Dpkg::Use-Pty=0 "${missing[@]}"
  } || rc=$?
  [[ -z $own_policy ]] || rm -f "$policy"
  ((rc == 0)) || die "apt-get failed (exit $rc) installing: ${missing[*]}"
}

# port_in_use PORT: true when something listens on (or accepts at) 127.0.0.1:PORT.
port_in_use() {
  local p=$1
  if command -v ss >/dev/null 2>&1 && [[ -n $(ss -Htln "sport = :$p" 2>/dev/null) ]]; then
    return 0
  fi
  (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null
}

# free_port: a TCP port free on 127.0.0.1, picked at random below the kernel's ephemeral
# range so that it does not collide with outgoing connections.
free_port() {
  local p i
  for ((i = 0; i < 200; i++)); do
    p=$((20000 + (RANDOM * 32768 + RANDOM) % 12000))
    port_in_use "$p" || {
      echo "$p"
      return 0
    }
  done
  die "no free TCP port found on 127.0.0.1"
}

valid_port() {
  if [[ ! $1 =~ ^[0-9]+$ ]] || (($1 < 1 || $1 > 65535)); then die "not a TCP port: '$1'"; fi
}

# proc_alive PID PATTERN: PID runs, is not a zombie, and its command line contains PATTERN
# (so that a reused PID is never taken for our server).
proc_alive() {
  local pid=$1 pattern=$2 stat cmd
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  { read -r stat <"/proc/$pid/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]] || return 1
  { cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline"); } 2>/dev/null || return 1
  [[ $cmd == *"$pattern"* ]]
}

# pidfile_alive PIDFILE PATTERN
pidfile_alive() {
  [[ -f $1 ]] || return 1
  proc_alive "$(<"$1")" "$2"
}

# stop_pidfile NAME PIDFILE PATTERN GRACE_SECONDS [KILL]: TERM (or KILL at once), KILL after
# the grace period, and wait until the process is gone.
stop_pidfile() {
  local name=$1 pidfile=$2 pattern=$3 grace=$4 mode=${5:-} pid i
  if ! pidfile_alive "$pidfile" "$pattern"; then
    rm -f "$pidfile"
    echo "$name is not running"
    return 0
  fi
  pid=$(<"$pidfile")
  if [[ $mode == KILL ]]; then
    kill -KILL "$pid" 2>/dev/null || true
  else
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < grace * 20; i++)); do
      proc_alive "$pid" "$pattern" || break
      sleep 0.05
    done
    if proc_alive "$pid" "$pattern"; then
      echo "$name (pid $pid) ignored TERM for ${grace}s: sending KILL" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  for ((i = 0; i < 200; i++)); do
    proc_alive "$pid" "$pattern" || break
    sleep 0.05
  done
  proc_alive "$pid" "$pattern" && die "$name (pid $pid) does not stop"
  rm -f "$pidfile"
  echo "$name stopped (pid $pid)"
}

# launch PIDFILE LOG CMD...: starts CMD in its own session, detached from our terminal and
# output; the PID file holds CMD's own PID because the shell writes $$ and then execs CMD.
launch() {
  local pidfile=$1 logfile=$2 i
  shift 2
  rm -f "$pidfile"
  # shellcheck disable=SC2016
  setsid bash -c 'echo $$ >"$1"; shift; exec "$@"' launch "$pidfile" "$@" \
    </dev/null >>"$logfile" 2>&1 &
  for ((i = 0; i < 100; i++)); do
    [[ -s $pidfile ]] && return 0
    sleep 0.02
  done
  die "could not start $1"
}

# log_since FILE OFFSET: what FILE gained after byte OFFSET.
log_since() { tail -c +"$(($2 + 1))" "$1" 2>/dev/null || true; }
file_size() { stat -c %s "$1" 2>/dev/null || echo 0; }

zk_running() { pidfile_alive "$1/zk/zk.pid" "$1/zk/conf/zoo.cfg"; }
mariadb_running() { pidfile_alive "$1/mariadb/server.pid" "--defaults-file=$1/mariadb/my.cnf"; }

# The build directory (VYR_BUILD_DIR, default build/; relative to the repository).
VYR_BUILD=${VYR_BUILD_DIR:-build}
[[ $VYR_BUILD == /* ]] || VYR_BUILD=$VYR_REPO/$VYR_BUILD

# configure: configures the build directory once (Ninja, RelWithDebInfo, no sanitizers).
# VYR_CMAKE_ARGS: extra options for that first configure, e.g. -DVYR_SANITIZE=ON.
configure() {
  local dir=$VYR_BUILD
  [[ ! -f $dir/build.ninja ]] || return 0
  log "configuring $dir"
  mkdir -p "$dir"
  # shellcheck disable=SC2086
  cmake -S "$VYR_REPO" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    ${VYR_CMAKE_ARGS:-} >"$dir/configure.log" 2>&1 ||
    {
      cat "$dir/configure.log" >&2
      die "cmake configure failed"
    }
}

# build [TARGET...]: configures the build directory (see configure) and builds the targets
# given, or everything. VYR_JOBS: ninja's -j.
build() {
  local dir=$VYR_BUILD
  configure
  log "building (ninja -C $dir)"
  run_child ninja -C "$dir" ${VYR_JOBS:+-j "$VYR_JOBS"} "$@"
}

# run_child CMD...: runs CMD in the background and waits for it, so that a TERM to the
# calling script is handled at once (bash defers traps while a foreground child runs).
# The caller's exit trap ends it through VYR_CHILD.
VYR_CHILD=
run_child() {
  "$@" &
  VYR_CHILD=$!
  local rc=0
  wait "$VYR_CHILD" || rc=$?
  VYR_CHILD=
  return "$rc"
}

end_child() {
  [[ -n ${VYR_CHILD:-} ]] || return 0
  kill -TERM "$VYR_CHILD" 2>/dev/null || true
  wait "$VYR_CHILD" 2>/dev/null || true
  VYR_CHILD=
}

# pick_port DIR KIND: the port KIND's server used last in DIR while it is still ours or
# free, otherwise a fresh free one.
pick_port() {
  local dir=$1 kind=$2 p
  if [[ -f $dir/$kind/port ]]; then
    p=$(<"$dir/$kind/port")
    if "${kind}_running" "$dir" || ! port_in_use "$p"; then
      echo "$p"
      return 0
    fi
  fi
  free_port
}

# start_on_free_port DIR KIND: runs dev/stack/KIND-up, on another port when the chosen one
# was taken in between (exit status 3).
start_on_free_port() {
  local dir=$1 kind=$2 rc port
  for _ in 1 2 3; do
    port=$(pick_port "$dir" "$kind")
    rc=0
    "$VYR_STACK_BIN/$kind-up" "$dir" "$port" || rc=$?
    ((rc == 3)) || return "$rc"
    rm -f "$dir/$kind/port"
  done
  die "$kind: no free port after 3 tries"
}

# stack_up DIR: certificates, ZooKeeper and MariaDB on free ports; writes DIR/stack.env.
stack_up() {
  local dir
  dir=$(abspath "$1")
  "$VYR_STACK_BIN/certs" "$dir/certs"
  log "starting ZooKeeper"
  start_on_free_port "$dir" zk
  log "starting MariaDB"
  start_on_free_port "$dir" mariadb
  local c=$dir/certs user pass
  {
    read -r user
    read -r pass
  } <"$dir/mariadb/account"
  {
    echo "# The local stack; source this file."
    printf 'export %s=%q\n' \
      VYR_TEST_STACK_DIR "$dir" \
      VYR_TEST_ZK_ADDR "127.0.0.1:$(<"$dir/zk/port")" \
      VYR_TEST_ZK_CA "$c/ca.pem" \
      VYR_TEST_ZK_CERT "$c/client-cert.pem" \
      VYR_TEST_ZK_KEY "$c/client-key.pem" \
      VYR_TEST_DB_HOST 127.0.0.1 \
      VYR_TEST_DB_PORT "$(<"$dir/mariadb/port")" \
      VYR_TEST_DB_USER "$user" \
      VYR_TEST_DB_PASS "$pass" \
      VYR_TEST_DB_CA "$c/ca.pem" \
      VYR_TEST_DB_CERT "$c/client-cert.pem" \
      VYR_TEST_DB_KEY "$c/client-key.pem" \
      VYR_TEST_AGENT_CERT "$c/agent-cert.pem" \
      VYR_TEST_AGENT_KEY "$c/agent-key.pem" \
      VYR_TEST_ZK_DIGEST_PASSWORD "${VYR_STACK_ZK_DIGEST_PASSWORD:-vyr-stack-digest}" \
      VYR_REPO_ROOT "$VYR_REPO"
  } >"$dir/stack.env"
}

# stack_down DIR: stops both servers (by their PID files); never fails.
stack_down() {
  "$VYR_STACK_BIN/zk-down" "$1" || true
  "$VYR_STACK_BIN/mariadb-down" "$1" || true
}
