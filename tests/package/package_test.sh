#!/usr/bin/env bash
# package_test.sh REPO BUILD_DIR VERSION: builds the Debian package with dev/package from
# BUILD_DIR, installs it with dpkg and checks what lands where (programs that run and report
# VERSION, the unit as systemd-analyze sees it, the settings file, the configuration
# directories, the account, modes and owners); then a reinstall, a removal and a purge, which
# keep the operator's files and leave nothing else behind. It skips (status 77) unless run as
# root on a machine that has neither the package nor /etc/opt/veltra/vyr nor the account.
set -euo pipefail
repo=$1 build=$2 version=$3

pkg=vyr-dashboard
account=vyr-dashboard
etc=/etc/opt/veltra/vyr
envfile=/etc/default/vyr-dashboard

skip() {
  echo "SKIPPED: $*"
  exit 77
}
((EUID == 0)) || skip "installing a Debian package needs root"
if [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true) == [ih]* ]]; then
  skip "$pkg is installed on this machine; this test would replace and purge it"
fi
[[ ! -e $etc ]] || skip "$etc exists on this machine; this test would change it"
! getent passwd "$account" >/dev/null || skip "the account $account exists on this machine"

# What existed before, so that clean-up removes only what the test made.
had_etc_opt=$([[ -e /etc/opt ]] && echo 1 || true)
had_veltra=$([[ -e /etc/opt/veltra ]] && echo 1 || true)
work=$(mktemp -d "${TMPDIR:-/tmp}/vyr-package-test.XXXXXX")
cleanup() {
  local rc=$?
  trap - EXIT
  dpkg --purge "$pkg" >/dev/null 2>&1 || true
  rm -rf "$etc"
  [[ -n $had_veltra ]] || rmdir /etc/opt/veltra 2>/dev/null || true
  [[ -n $had_etc_opt ]] || rmdir /etc/opt 2>/dev/null || true
  if getent passwd "$account" >/dev/null; then deluser --system "$account" >/dev/null 2>&1 || true; fi
  if getent group "$account" >/dev/null; then delgroup --system "$account" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# expect WHAT ACTUAL EXPECTED
expect() {
  if [[ $2 == "$3" ]]; then echo "ok: $1"; else fail "$1: got '$2', want '$3'"; fi
}
# run LOG CMD...: CMD's output goes to LOG, shown when CMD fails; ends the test then.
run() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    echo "FAILED: $* (see above)"
    exit 1
  fi
}

echo "== building the package"
VYR_BUILD_DIR=$build "$repo/dev/package" "$work/out" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log"; echo "FAILED: dev/package"; exit 1; }
deb=$(tail -n 1 "$work/package.log")
expect "package file" "$(basename "$deb")" "${pkg}_${version}_$(dpkg --print-architecture).deb"
expect "package version" "$(dpkg-deb -f "$deb" Version)" "$version"
# The regular files the package ships, for the check that a purge removes them all.
mapfile -t shipped < <(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ { sub(/^\./, "", $6); print $6 }')
# The unit's directory is the one the build's systemd names (/lib or /usr/lib).
unit=$(printf '%s\n' "${shipped[@]}" | grep '/systemd/system/vyr-dashboard\.service$' || true)
[[ -n $unit ]] || { echo "FAILED: the package holds no vyr-dashboard.service"; exit 1; }

echo "== install"
run "$work/install.log" dpkg -i "$deb"

# Mode, owner and group of each installed path.
while read -r path want; do
  expect "$path" "$(stat -c '%a %U %G' "$path" 2>&1)" "$want"
done <<TABLE
/usr/sbin/vyr-dashboard 755 root root
/usr/bin/dashctl 755 root root
/usr/lib/vyr-dashboard/fake-agent/fake-agent 755 root root
$unit 644 root root
$envfile 600 root root
$etc 755 root root
$etc/certs 750 root $account
$etc/certs/rootCAs 750 root $account
$etc/.creds 750 root $account
TABLE
expect "conffiles" "$(dpkg-query -W -f='${Conffiles}' "$pkg" | awk 'NF { print $1 }')" "$envfile"

# A system account with its own group, no home and no login.
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd "$account") || fail "no account $account"
expect "account's group" "$(getent group "$gid" | cut -d: -f1)" "$account"
expect "account's home and shell" "$home $shell" "/nonexistent /usr/sbin/nologin"
((uid < 1000)) || fail "account $account is not a system account (uid $uid)"

# The programs run, as the daemon's account and with no environment at all.
as_daemon() { runuser -u "$account" -- env -i "$@"; }
daemon_version=$(as_daemon /usr/sbin/vyr-dashboard --version) || fail "vyr-dashboard --version"
expect "vyr-dashboard --version" "${daemon_version%% (*}" "vyr-dashboard $version"
expect "dashctl --version" "$(as_daemon /usr/bin/dashctl --version)" "dashctl $version"
as_daemon /usr/lib/vyr-dashboard/fake-agent/fake-agent --help >/dev/null ||
  fail "fake-agent --help"

# Every setting that --help lists is described in the settings file.
help=$(as_daemon /usr/sbin/vyr-dashboard --help) || fail "vyr-dashboard --help"
mapfile -t settings < <(sed -n 's/^  \([A-Z][A-Z_]*\(, [A-Z][A-Z_]*\)*\)\( .*\)\?$/\1/p' <<<"$help" |
  tr ', ' '\n\n' | sed '/^$/d')
((${#settings[@]} >= 10)) || fail "--help lists ${#settings[@]} settings: $help"
for s in "${settings[@]}"; do
  grep -q "^#\?$s=" "$envfile" || fail "$s (in --help) is not in $envfile"
done
echo "ok: the ${#settings[@]} settings of --help are in $envfile"

# The installed unit, against the installed binary and account.
if systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 && ! grep -q . "$work/verify.log"; then
  echo "ok: systemd-analyze verify"
else
  cat "$work/verify.log"
  fail "systemd-analyze verify $unit"
fi

echo "== reinstall"
run "$work/reinstall.log" dpkg -i "$deb"
expect "account after a reinstall" "$(id -u "$account")" "$uid"

echo "== remove, with the operator's settings and files in place"
echo "ZK_URI=zk.example.net:2281" >>"$envfile"
touch "$etc/certs/servercert.pem"
run "$work/remove.log" dpkg --remove "$pkg"
for path in /usr/sbin/vyr-dashboard /usr/bin/dashctl "$unit"; do
  [[ ! -e $path ]] || fail "$path is left after a removal"
done
grep -q '^ZK_URI=zk.example.net:2281$' "$envfile" || fail "a removal lost the edited $envfile"
getent passwd "$account" >/dev/null || fail "a removal deleted the account"

echo "== purge, with the operator's files in place"
run "$work/purge.log" dpkg --purge "$pkg"
[[ ! -e $envfile ]] || fail "$envfile is left after a purge"
[[ -e $etc/certs/servercert.pem ]] || fail "a purge deleted the operator's $etc/certs/servercert.pem"
getent passwd "$account" >/dev/null || fail "a purge deleted the account that reads $etc"
rm -rf "$etc"

echo "== install, then purge"
run "$work/install2.log" dpkg -i "$deb"
run "$work/purge2.log" dpkg --purge "$pkg"
for path in "${shipped[@]}"; do
  [[ ! -e $path ]] || fail "$path is left after a purge"
done
[[ ! -e $etc ]] || fail "$etc is left after a purge"
[[ -n $had_veltra || ! -e /etc/opt/veltra ]] || fail "/etc/opt/veltra is left after a purge"
! getent passwd "$account" >/dev/null || fail "account $account is left after a purge"
! getent group "$account" >/dev/null || fail "group $account is left after a purge"
status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)
[[ -z $status || ${status:1:1} == n ]] || fail "package status after a purge: '$status'"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
