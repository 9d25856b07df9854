# A private PostgreSQL 15 cluster: its own data directory and port, run by the postgres user
# with pg_ctl. Sourced by scripts/run and scripts/test.
KORVANE_PG_BIN=/usr/lib/postgresql/15/bin

# as_postgres CMD...: runs a command as the postgres system user (or as ourselves if not root).
korvane_as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then
    # From /, since the caller's folder may be one postgres cannot enter.
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

# korvane_pg_data_dir CHECKOUT: where the private cluster of a checkout keeps its data. Inside
# the checkout (var/pgdata) when the postgres user can reach it, or when it already holds a
# cluster; otherwise (a checkout under /root, say) under /var/lib/korvane, one folder per
# checkout, named after the folder and a hash of its path.
korvane_pg_data_dir() {
  local checkout=$1
  if [ -f "$checkout/var/pgdata/PG_VERSION" ] || [ "$(id -u)" -ne 0 ] ||
    runuser -u postgres -- test -x "$checkout"; then
    mkdir -p "$checkout/var"
    chmod 755 "$checkout/var"
    echo "$checkout/var/pgdata"
    return 0
  fi
  local key
  key="$(basename "$checkout")-$(printf '%s' "$checkout" | sha256sum | cut -c1-12)"
  mkdir -p "/var/lib/korvane/$key"
  chmod 755 /var/lib/korvane "/var/lib/korvane/$key"
  echo "/var/lib/korvane/$key/pgdata"
}

# korvane_pg_start DATADIR PORT: creates the cluster on first use and starts it (idempotent).
# The socket lives in the data directory, so nothing else on the machine is touched.
korvane_pg_start() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir"; chmod 700 "$dir"; fi
  if [ ! -f "$dir/PG_VERSION" ]; then
    korvane_as_postgres "$KORVANE_PG_BIN/initdb" -D "$dir" -U postgres --auth-local=trust \
      --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >/dev/null || {
      echo "initdb failed for $dir: the postgres user must be able to enter every folder above it" >&2
      return 1
    }
  fi
  if korvane_as_postgres "$KORVANE_PG_BIN/pg_ctl" -D "$dir" status >/dev/null 2>&1; then
    return 0
  fi
  korvane_as_postgres "$KORVANE_PG_BIN/pg_ctl" -D "$dir" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c max_connections=200 -c fsync=${KORVANE_PG_FSYNC:-on}" \
    start >/dev/null
}

korvane_pg_stop() {
  local dir=$1
  [ -f "$dir/PG_VERSION" ] || return 0
  korvane_as_postgres "$KORVANE_PG_BIN/pg_ctl" -D "$dir" -m fast -w stop >/dev/null 2>&1 || true
}

# korvane_psql DATADIR PORT SQL...: runs SQL as the superuser over the cluster's socket.
korvane_psql() {
  local dir=$1 port=$2
  shift 2
  korvane_as_postgres psql -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U postgres -d postgres "$@"
}

# A free TCP port on loopback.
korvane_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
