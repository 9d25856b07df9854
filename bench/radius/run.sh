#!/usr/bin/env bash
# PAP+TOTP Access-Request load against our RADIUS service and, in the same run, against
# FreeRADIUS 3.2 (Debian package) configured with the same users (same bcrypt hash, same TOTP
# seeds). Not part of scripts/test. Needs: a build with -DKORVANE_BENCH=ON in $BUILD, the
# freeradius and postgresql-15 packages. Usage: bench/radius/run.sh [ROUNDS] [REQUESTS] [IN_FLIGHT]
# RADIUS_BENCH_PARTS=names runs only the user-name timing rounds (ours, no FreeRADIUS).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$root/build/release}
rounds=${1:-3}
requests=${2:-250}
in_flight=${3:-8}
users=3000
secret=bench-secret-$RANDOM$RANDOM
parts=${RADIUS_BENCH_PARTS:-all}
source "$root/scripts/lib/pg.sh"

work=$(mktemp -d /tmp/korvane-radius-bench.XXXXXX)
chmod 755 "$work"
pgport=$(korvane_free_port)
auth_port=$(korvane_free_port)
fr_port=$(korvane_free_port)
server_pid="" fr_pid="" hold_pid=""
cleanup() {
  [ -n "$fr_pid" ] && kill "$fr_pid" 2>/dev/null || true
  [ -n "$hold_pid" ] && kill "$hold_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  korvane_pg_stop "$work/pg" || true
  rm -rf "$work"
}
trap cleanup EXIT
KORVANE_PG_FSYNC=off korvane_pg_start "$work/pg" "$pgport" >/dev/null
pgpass=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
korvane_psql "$work/pg" "$pgport" -qc "CREATE ROLE bench LOGIN SUPERUSER PASSWORD '$pgpass'" \
  -c "CREATE DATABASE radius_bench OWNER bench"

# Our service: serves until its standard input closes.
mkfifo "$work/hold"
sleep 3600 > "$work/hold" &
hold_pid=$!
"$BUILD/bench/radius/radius_bench_server" 127.0.0.1 "$pgport" bench "$pgpass" radius_bench \
  "$users" "$work/users.txt" "$auth_port" "$secret" < "$work/hold" > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 120); do grep -q ready "$work/server.log" && break; sleep 1; done
grep -q ready "$work/server.log" || { cat "$work/server.log"; exit 1; }

load="$BUILD/bench/radius/radius_load"
if [ "$parts" = all ]; then
# FreeRADIUS with a private copy of the packaged configuration and one virtual server.
fr="$work/freeradius"
cp -r /etc/freeradius/3.0 "$fr"
rm -f "$fr"/sites-enabled/* "$fr/mods-enabled/eap" "$fr/mods-enabled/inner-eap"
ln -sf ../mods-available/totp "$fr/mods-enabled/totp"
printf 'client bench {\n ipaddr = 127.0.0.1\n secret = %s\n}\n' "$secret" > "$fr/clients.conf"
cat > "$fr/sites-enabled/bench" <<CONF
server bench {
  listen {
    type = auth
    ipaddr = 127.0.0.1
    port = $fr_port
  }
  authorize {
    if (&User-Password =~ /^(.*):([0-9]{6})\$/) {
      update request {
        &TOTP-Password := "%{2}"
        &User-Password := "%{1}"
      }
    }
    else {
      reject
    }
    files
    update control {
      &Auth-Type := PAP
    }
  }
  authenticate {
    Auth-Type PAP {
      pap
      totp
    }
  }
  post-auth {
    update reply {
      &Reply-Message := "Authentication successful"
      &Session-Timeout := 3600
    }
  }
}
CONF
hash=$(korvane_psql "$work/pg" "$pgport" -d radius_bench -Atc "SELECT password FROM users LIMIT 1")
awk -v h="$hash" '{printf "%s Crypt-Password := \"%s\", TOTP-Secret := \"%s\"\n", $1, h, $3}' \
  "$work/users.txt" > "$fr/mods-config/files/authorize"
chown -R freerad:freerad "$fr" 2>/dev/null || true
freeradius -f -d "$fr" -l "$work/freeradius.log" &
fr_pid=$!
sleep 2

for r in $(seq 0 $((rounds - 1))); do
  # Each round takes its own users: a code accepted once is refused again in its step.
  first=$((r * (users / rounds)))
  echo "korvane    round $r $("$load" 127.0.0.1 "$auth_port" "$secret" "$work/users.txt" "$requests" "$in_flight" 60 "$first")"
  echo "freeradius round $r $("$load" 127.0.0.1 "$fr_port" "$secret" "$work/users.txt" "$requests" "$in_flight" 60 "$first")"
done

# Accounting: Start records with new session ids (one database insert each, no bcrypt), to our
# accounting port; reported in requests per second, without a reference.
for r in $(seq 0 $((rounds - 1))); do
  echo "korvane    accounting round $r $(RADIUS_LOAD_MODE=acct "$load" 127.0.0.1 "$((auth_port + 1))" "$secret" "$work/users.txt" "$((requests * 10))" "$in_flight" 60)"
done

# The challenge second leg (code with State, no bcrypt): each round first collects challenges
# for its own users (unmeasured), then answers them all; ours only.
for r in $(seq 0 $((rounds - 1))); do
  echo "korvane    challenge round $r $(RADIUS_LOAD_MODE=challenge "$load" 127.0.0.1 "$auth_port" "$secret" "$work/users.txt" "$requests" "$in_flight" 60 "$((users / 2 + r * requests))")"
done
fi

# Unknown user names against existing users with a wrong password, 50 of each per round,
# interleaved and one at a time: the answer time must not tell which names exist.
for r in $(seq 0 $((rounds - 1))); do
  echo "korvane    names round $r $(RADIUS_LOAD_MODE=names "$load" 127.0.0.1 "$auth_port" "$secret" "$work/users.txt" 50 1 60 || true)"
done
