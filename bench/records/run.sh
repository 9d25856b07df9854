#!/usr/bin/env bash
# GET /api/v1/dashboard/stats (and /api/v1/auth-records) of the real server binary over an
# audit trail of AUDIT_ROWS rows (default 1,000,000), measured with curl. In the same run and
# alternating with it: the same endpoint after the dashboard's index on audit_logs
# (enterprise, action, time) is dropped, and GET /health (no database) as the floor of one HTTP
# exchange. Not part of scripts/test; needs only a release build of korvane-server in $BUILD.
# Usage: bench/records/run.sh [ROUNDS] [REQUESTS_PER_ROUND]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$root/build/release}
rounds=${1:-5}
requests=${2:-20}
audit_rows=${AUDIT_ROWS:-1000000}
source "$root/scripts/lib/pg.sh"

work=$(mktemp -d /tmp/korvane-records-bench.XXXXXX)
chmod 755 "$work"
pgport=$(korvane_free_port)
port=$(korvane_free_port)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  korvane_pg_stop "$work/pg" || true
  rm -rf "$work"
}
trap cleanup EXIT
KORVANE_PG_FSYNC=off korvane_pg_start "$work/pg" "$pgport" >/dev/null
pgpass=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
korvane_psql "$work/pg" "$pgport" -c "CREATE ROLE bench LOGIN SUPERUSER PASSWORD '$pgpass'" \
  -c "CREATE DATABASE records_bench OWNER bench" >/dev/null
sql() { PGPASSWORD=$pgpass psql -X -q -t -A -h 127.0.0.1 -p "$pgport" -U bench -d records_bench "$@"; }

key=$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
secret="bench-$key-jwt-secret-long-enough"
DB_HOST=127.0.0.1 DB_PORT=$pgport DB_NAME=records_bench DB_USER=bench DB_PASSWORD=$pgpass \
  JWT_SECRET="$secret" ENCRYPT_KEY=$key SERVER_HOST=127.0.0.1 SERVER_PORT=$port LOG_LEVEL=warn \
  RADIUS_PORT=$(korvane_free_port) INITIAL_ADMIN_PASSWORD="Bench-$key" \
  "$BUILD/src/app/korvane-server" -config /nonexistent/bench.yaml > "$work/server.log" 2>&1 &
server_pid=$!
up() { curl -sf -o /dev/null "http://127.0.0.1:$port/health"; }
for _ in $(seq 1 200); do up && break; sleep 0.3; done
up || { cat "$work/server.log"; exit 1; }

# 2000 users; the audit trail over the last 365 days, a fifth of it logins, a tenth integration
# code checks, spread over 4 enterprises (enterprise 1 holds most of it).
sql -c "INSERT INTO enterprises (id, name, status, created_at, updated_at)
        SELECT g, 'e' || g, 1, now(), now() FROM generate_series(2, 4) g ON CONFLICT DO NOTHING"
sql -c "INSERT INTO users (enterprise_id, username, role, totp_enabled, status, created_at,
          updated_at)
        SELECT 1 + (g % 4 = 0)::int * (g % 3 + 1), 'u' || g, 'user', g % 2, 1, now(), now()
        FROM generate_series(1, 2000) g"
sql -c "INSERT INTO audit_logs (enterprise_id, user_id, action, result, ip_address, user_agent,
          detail, created_at)
        SELECT CASE WHEN g % 10 < 7 THEN 1 ELSE 2 + g % 3 END, 1 + g % 2000,
          CASE WHEN g % 5 = 0 THEN 'login' WHEN g % 10 = 1 THEN 'auth_verify'
               WHEN g % 10 = 3 THEN 'verify' ELSE 'user_update' END,
          CASE WHEN g % 7 = 0 THEN 'failed' ELSE 'success' END, '10.0.0.' || (g % 250),
          'Mozilla/5.0', 'detail ' || g, now() - (g % 525600) * interval '1 minute'
        FROM generate_series(1, $audit_rows) g"
sql -c "VACUUM ANALYZE"

# An access token for enterprise 1 (HS256 over the server's claims).
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
now=$(date +%s)
header=$(printf '{"alg":"HS256","typ":"JWT"}' | b64url)
claims=$(printf '{"user_id":1,"enterprise_id":1,"username":"admin","role":"super_admin","token_type":"access","exp":%d,"iat":%d}' \
  $((now + 3600)) "$now" | b64url)
sig=$(printf '%s.%s' "$header" "$claims" | openssl dgst -sha256 -hmac "$secret" -binary | b64url)
token="$header.$claims.$sig"

base="http://127.0.0.1:$port"
status=$(curl -s -o "$work/dash.json" -w '%{http_code}' -H "Authorization: Bearer $token" \
  "$base/api/v1/dashboard/stats")
[ "$status" = 200 ] || { echo "dashboard answered $status" >&2; cat "$work/dash.json" >&2; exit 1; }
echo "dashboard: $(head -c 300 "$work/dash.json")"

# Median milliseconds of REQUESTS sequential requests to a path.
median_ms() {
  local path=$1
  for _ in $(seq 1 "$requests"); do
    curl -s -o /dev/null -w '%{time_total}\n' -H "Authorization: Bearer $token" "$base$path"
  done | sort -n | awk '{v[NR]=$1} END {printf "%.2f", (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2) * 1000}'
}
index_sql="CREATE INDEX IF NOT EXISTS idx_audit_logs_ent_action_time ON audit_logs
             (enterprise_id, action, created_at)"
printf '%-6s %10s %10s %12s %10s %12s\n' round health dashboard no-index records records-noidx
for r in $(seq 1 "$rounds"); do
  sql -c "$index_sql"
  h=$(median_ms /health)
  d=$(median_ms /api/v1/dashboard/stats)
  a=$(median_ms "/api/v1/auth-records?page=1&page_size=20")
  sql -c "DROP INDEX idx_audit_logs_ent_action_time"
  dn=$(median_ms /api/v1/dashboard/stats)
  an=$(median_ms "/api/v1/auth-records?page=1&page_size=20")
  printf '%-6s %10s %10s %12s %10s %12s\n' "$r" "$h" "$d" "$dn" "$a" "$an"
done | tee "$work/rounds.txt"
sql -c "$index_sql"
# Medians over the rounds, then the ratios.
med() { sort -n | awk '{v[NR]=$1} END {printf "%.2f", NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
col() { awk -v c="$1" '{print $c}' "$work/rounds.txt" | med; }
H=$(col 2); D=$(col 3); DN=$(col 4); A=$(col 5); AN=$(col 6)
echo "median ms: health $H, dashboard $D, dashboard without index $DN, records $A, records without index $AN"
awk -v h="$H" -v d="$D" -v dn="$DN" -v a="$A" -v an="$AN" 'BEGIN {
  printf "ratios: dashboard / health %.2f; dashboard without / with index %.2f; records without / with index %.2f\n", d / h, dn / d, an / a }'
