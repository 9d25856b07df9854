# Shared by the load scripts that run the server binary over a throwaway cluster. Sourced, not
# run; needs scripts/lib/pg.sh, and $work, $pgport, $port and $BUILD set by the script.

# korvane_bench_database DBNAME: starts the cluster in $work/pg (fsync off) with a superuser
# "bench" (password in $pgpass) that owns DBNAME.
korvane_bench_database() {
  bench_db=$1
  KORVANE_PG_FSYNC=off korvane_pg_start "$work/pg" "$pgport" >/dev/null
  pgpass=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
  korvane_psql "$work/pg" "$pgport" -c "CREATE ROLE bench LOGIN SUPERUSER PASSWORD '$pgpass'" \
    -c "CREATE DATABASE $bench_db OWNER bench"
}

# sql ARGS...: psql on that database as "bench".
sql() { PGPASSWORD=$pgpass psql -X -q -t -A -h 127.0.0.1 -p "$pgport" -U bench -d "$bench_db" "$@"; }

# korvane_bench_server [VAR=VALUE...]: starts $BUILD/src/app/korvane-server on 127.0.0.1:$port
# over that database with fresh secrets (the encryption key in $key) and the given extra
# environment; sets $server_pid and returns once /health answers.
korvane_bench_server() {
  key=$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
  env DB_HOST=127.0.0.1 DB_PORT="$pgport" DB_NAME="$bench_db" DB_USER=bench DB_PASSWORD="$pgpass" \
    JWT_SECRET="bench-$key-jwt-secret-long-enough" ENCRYPT_KEY="$key" SERVER_HOST=127.0.0.1 \
    SERVER_PORT="$port" INITIAL_ADMIN_PASSWORD="Bench-$key" "$@" \
    "$BUILD/src/app/korvane-server" -config /nonexistent/bench.yaml > "$work/server.log" 2>&1 &
  server_pid=$!
  local _
  for _ in $(seq 1 200); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/health" && return 0
    sleep 0.3
  done
  cat "$work/server.log"
  return 1
}
