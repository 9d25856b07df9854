#!/usr/bin/env bash
# The Debian package end to end: cpack builds it from this build tree; dpkg -x unpacks it into a
# scratch root and its postinst runs against that root (DPKG_ROOT), so nothing touches the
# real system; systemd-analyze checks the unit; the installed binary starts against the test
# PostgreSQL and answers /health.
set -euo pipefail

bin=${KORVANE_BINARY_DIR:?}
work=$(mktemp -d /tmp/korvane-package.XXXXXX)
server_pid=""
dbname="korvane_pkg_$$"
psql_test() {
  PGPASSWORD=$KORVANE_TEST_PG_PASSWORD psql -X -q -v ON_ERROR_STOP=1 -h "$KORVANE_TEST_PG_HOST" \
    -p "$KORVANE_TEST_PG_PORT" -U "$KORVANE_TEST_PG_USER" -d postgres "$@"
}
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "${KORVANE_TEST_PG_HOST:-}" ]; then
    psql_test -c "DROP DATABASE IF EXISTS $dbname WITH (FORCE)" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
yaml_value() {  # section key file: a double-quoted value of the generated file
  sed -n "/^$1:/,/^[a-z]/s/^  $2: \"\\(.*\\)\"\$/\\1/p" "$3" | head -n1
}

# --- The package and its control data.
(cd "$bin" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  fail "cpack failed"
}
deb=$(ls "$work"/out/korvane-server_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for lib in adduser libc6 libpq5 libssl3 libyaml-cpp0.7 libboost-json1.81.0; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/korvane-server ./usr/lib/korvane/korvane-genconfig \
  ./usr/lib/systemd/system/korvane-server.service; do
  grep -qx "$path" <<<"$contents" || fail "package lacks $path"
done
# No configuration (and so no secret) is shipped.
if grep -q '^\./etc/' <<<"$contents"; then fail "package ships files under /etc"; fi
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script missing or not executable"
done

# --- Install into a scratch root: unpack, then the postinst against that root.
install_into() {
  dpkg -x "$deb" "$1"
  DPKG_ROOT="$1" "$work/control/postinst" configure
}
root="$work/root"
install_into "$root"
conf="$root/etc/korvane/server.yaml"
[ "$(stat -c %a "$conf")" = 600 ] || fail "configuration mode is $(stat -c %a "$conf")"
[ -d "$root/var/lib/korvane" ] || fail "no data directory"
# Operators' YAML tools (libyaml-based, as PyYAML) read the file, the address lists included.
lists=$(/usr/bin/python3 -c 'import sys, yaml
d = yaml.safe_load(open(sys.argv[1]))["server"]
print(d["trusted_proxies"], d["metrics_allow"])' "$conf" 2>&1) ||
  fail "PyYAML cannot read the generated configuration: $lists"
[ "$lists" = "['127.0.0.1', '::1'] ['127.0.0.1', '::1']" ] || fail "address lists read as: $lists"
jwt=$(yaml_value jwt secret "$conf")
[ ${#jwt} -eq 32 ] || fail "jwt.secret is not a fresh 32-character secret"
sum=$(sha256sum <"$conf")
DPKG_ROOT="$root" "$work/control/postinst" configure
[ "$(sha256sum <"$conf")" = "$sum" ] || fail "a second configure replaced the configuration"
install_into "$work/root2"
[ "$(yaml_value jwt secret "$work/root2/etc/korvane/server.yaml")" != "$jwt" ] ||
  fail "two installations got the same secret"
"$root/usr/bin/korvane-server" -check-config -config "$conf" >/dev/null ||
  fail "the generated configuration does not pass -check-config"
DPKG_ROOT="$work/root2" "$work/control/postrm" purge
[ ! -e "$work/root2/etc/korvane/server.yaml" ] || fail "purge left the configuration"

# --- The unit, and the unit with each shipped drop-in, as systemd reads them. Executable paths
# point into the scratch root, where the binary is; any message (an unknown key, a bad value)
# is a failure.
verify_unit() {
  mkdir -p "$work/units"
  sed "s#/usr/bin/korvane-server#$root/usr/bin/korvane-server#g" "$@" >"$work/units/korvane-server.service"
  local out
  out=$(systemd-analyze verify "$work/units/korvane-server.service" 2>&1) || fail "systemd-analyze: $out"
  [ -z "$out" ] || fail "systemd-analyze: $out"
}
unit="$root/usr/lib/systemd/system/korvane-server.service"
verify_unit "$unit"
for dropin in low-port.conf file-log.conf; do
  verify_unit "$unit" "$root/usr/share/doc/korvane-server/examples/$dropin"
done
grep -q '^ProtectSystem=strict$' "$unit" || fail "unit is not sandboxed"
grep -q '^AmbientCapabilities=$' "$unit" || fail "unit grants capabilities by default"

# --- The installed binary against the test PostgreSQL.
if [ -z "${KORVANE_TEST_PG_HOST:-}" ]; then
  [ "${KORVANE_REQUIRE_PG:-0}" = 1 ] && fail "no test PostgreSQL (KORVANE_TEST_PG_*)"
  echo "skipping the start: no test PostgreSQL"
  exit 77
fi
psql_test -c "CREATE DATABASE $dbname"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(
  cd "$root/var/lib/korvane"
  exec env DB_HOST="$KORVANE_TEST_PG_HOST" DB_PORT="$KORVANE_TEST_PG_PORT" DB_NAME="$dbname" \
    DB_USER="$KORVANE_TEST_PG_USER" DB_PASSWORD="$KORVANE_TEST_PG_PASSWORD" \
    SERVER_HOST=127.0.0.1 SERVER_PORT="$port" LOG_LEVEL=info \
    INITIAL_ADMIN_PASSWORD=Package-Test-Pass-1 \
    "$root/usr/bin/korvane-server" -config "$conf"
) >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 180); do
  grep -q '"HTTP server listening"' "$work/server.out" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.5
done
grep -q '"HTTP server listening"' "$work/server.out" || {
  cat "$work/server.out" "$work/server.err" >&2
  fail "the installed server did not start"
}
health() { curl -s -m 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/health"; }
[ "$(health)" = 200 ] || fail "/health did not answer 200"

# SIGHUP does not end the server; it says that a restart applies configuration changes.
kill -HUP "$server_pid"
for _ in $(seq 1 20); do
  grep -q 'SIGHUP ignored' "$work/server.out" && break
  sleep 0.25
done
grep -q 'SIGHUP ignored' "$work/server.out" || fail "no log line for SIGHUP"
[ "$(health)" = 200 ] || fail "/health failed after SIGHUP"

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[ "$status" = 0 ] || fail "exit status $status after SIGTERM"
echo "package ok: $(basename "$deb")"
