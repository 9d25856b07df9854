#!/usr/bin/env bash
# POST /api/v1/auth/verify with wrk against the real server binary (valid codes for many users,
# replay protection off so every request does the whole check) and, alternating in the same
# run, pgbench running the statements one verification executes (verify.sql) with the same
# client count. Not part of scripts/test. Needs a build with -DKORVANE_BENCH=ON in $BUILD
# (korvane-server and integration_bench_seed). Installs wrk and oathtool when missing.
# Usage: bench/integration/run.sh [ROUNDS] [SECONDS] [CONNECTION_COUNTS]
# BENCH_CAPTURE=1 only prints the statements of one verification (from the PostgreSQL log).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/bench/integration"
BUILD=${BUILD:-$root/build/release}
rounds=${1:-3}
seconds=${2:-10}
conn_counts=${3:-"16 64"}
enterprises=128
users_per=8
seed=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP
source "$root/scripts/lib/pg.sh"
source "$root/bench/lib/wrk.sh"
source "$root/bench/lib/server.sh"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v oathtool >/dev/null || need+=(oathtool)
if [ ${#need[@]} -gt 0 ]; then apt-get install -y "${need[@]}" >/dev/null; fi

work=$(mktemp -d /tmp/korvane-verify-bench.XXXXXX)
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
korvane_bench_database verify_bench
# The server trusts loopback as a proxy, so each user's X-Forwarded-For address is its client
# address; the per-address and per-key limits stay as in production.
korvane_bench_server SERVER_TRUSTED_PROXIES=127.0.0.1 LOG_LEVEL=warn

"$BUILD/bench/integration/integration_bench_seed" 127.0.0.1 "$pgport" bench "$pgpass" \
  verify_bench "$key" "$seed" "$enterprises" "$users_per" "$work/users.txt"
sql -c "INSERT INTO system_settings (key, value, category, updated_at) VALUES
        ('totp_replay_protection', 'false', 'security', now())"
sql -c "VACUUM ANALYZE"

url="http://127.0.0.1:$port/api/v1/auth/verify"
check() {
  local code line
  code=$(oathtool --totp -b "$seed")
  line=$(head -1 "$work/users.txt")
  curl -s -o /dev/null -w '%{http_code}' -H "X-API-Key: ${line%% *}" \
    -H 'Content-Type: application/json' \
    --data-binary "{\"username\":\"${line#* }\",\"code\":\"$code\"}" "$url"
}
[ "$(check)" = 200 ] || { echo "a valid code was refused" >&2; cat "$work/server.log"; exit 1; }

if [ -n "${BENCH_CAPTURE:-}" ]; then
  sql -c "ALTER SYSTEM SET log_statement = 'all'" -c "SELECT pg_reload_conf()" >/dev/null
  sleep 1
  : > "$work/pg/server.log"
  check >/dev/null
  sleep 0.5
  sql -c "ALTER SYSTEM RESET log_statement" -c "SELECT pg_reload_conf()" >/dev/null
  grep -E "LOG: +(execute|statement)|DETAIL" "$work/pg/server.log" | grep -v "ALTER SYSTEM" || tail -20 "$work/pg/server.log"
  exit 0
fi

# One wrk run: prints "requests_per_second p99_ms"; a run with errors or non-2xx answers fails.
measure_wrk() {
  local conns=$1 code
  code=$(oathtool --totp -b "$seed")
  wrk -t2 -c"$conns" -d"${seconds}s" --latency -s "$here/verify.lua" "$url" -- \
    "$work/users.txt" "$code" > "$work/wrk.txt"
  korvane_wrk_figures "$work/wrk.txt" || touch "$work/failed"
}

# One pgbench run with the same client count: prints "transactions_per_second p99_ms".
measure_pgbench() {
  local conns=$1
  PGPASSWORD=$pgpass /usr/lib/postgresql/15/bin/pgbench -h 127.0.0.1 -p "$pgport" -U bench \
    -n -M extended -c "$conns" -j 2 -T "$seconds" -l --log-prefix="$work/pgb" \
    -D enterprises=$enterprises -D users=$users_per \
    -f "$here/verify.sql" verify_bench > "$work/pgbench.txt"
  local tps p99
  tps=$(awk '/^tps = / {print $3}' "$work/pgbench.txt")
  p99=$(cat "$work"/pgb.* | awk '{print $3 / 1000}' | sort -g |
        awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; print a[i]}')
  rm -f "$work"/pgb.*
  if ! grep -q '^number of failed transactions: 0 ' "$work/pgbench.txt" ||
    grep -q 'aborted' "$work/pgbench.txt"; then
    cat "$work/pgbench.txt" >&2
    touch "$work/failed"
  fi
  echo "$tps $p99"
}

median() { korvane_median; }

for conns in $conn_counts; do
  echo "connections=$conns: round ours_rps ours_p99_ms pgbench_tps pgbench_p99_ms"
  : > "$work/results"
  for r in $(seq 1 "$rounds"); do
    read -r o_rps o_p99 < <(measure_wrk "$conns")
    read -r p_tps p_p99 < <(measure_pgbench "$conns")
    [ -e "$work/failed" ] && { echo "aborted: failed answers (see above)" >&2; exit 1; }
    echo "$r $o_rps $o_p99 $p_tps $p_p99" | tee -a "$work/results"
  done
  o_rps=$(awk '{print $2}' "$work/results" | median)
  o_p99=$(awk '{print $3}' "$work/results" | median)
  p_tps=$(awk '{print $4}' "$work/results" | median)
  p_p99=$(awk '{print $5}' "$work/results" | median)
  echo "median c=$conns ours: $o_rps req/s, p99 $o_p99 ms; pgbench: $p_tps tps, p99 $p_p99 ms"
  awk -v a="$o_rps" -v b="$p_tps" 'BEGIN {printf "ratio ours/pgbench = %.2f (goal >= 0.60)\n", a/b}'
done
