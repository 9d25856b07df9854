#!/usr/bin/env bash
# The server binary as it ships (default threads and middleware, default configuration apart
# from the database and secrets) under wrk, against nginx as it ships (worker_processes auto,
# access log off) answering the same small JSON on loopback. Rounds alternate between the two
# servers and between the connection counts, all in one run; every request carries its own
# X-Real-IP (load.lua). A round with non-2xx answers or socket errors aborts the run. Prints
# medians, ratios and the server's resident memory idle and under load. Not part of scripts/test.
#
# Usage: bench/http/run.sh [ROUNDS] [SECONDS] [CONNECTION_COUNTS]
#   BUILD         build directory holding src/app/korvane-server (default build/release)
#   BENCH_TARGET  health (GET /health, default) or verify (POST /api/v1/auth/verify with valid
#                 codes; needs bench/integration/integration_bench_seed, built with
#                 -DKORVANE_BENCH=ON, in BUILD)
#   ADDRESSES     client addresses per wrk thread before they repeat (default 65536)
#   BENCH_PROFILE when set, our server's runs of the first round are recorded with
#                 `perf record --call-graph dwarf` into $BENCH_PROFILE-c<connections>.data
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/bench/http"
BUILD=${BUILD:-$root/build/release}
rounds=${1:-3}
seconds=${2:-5}
conn_counts=${3:-"16 64"}
target=${BENCH_TARGET:-health}
addresses=${ADDRESSES:-65536}
wrk_threads=2
source "$root/scripts/lib/packages.sh"
source "$root/scripts/lib/pg.sh"
source "$root/bench/lib/wrk.sh"
source "$root/bench/lib/server.sh"
korvane_install_packages "${KORVANE_BENCH_PACKAGES[@]}"

case "$target" in
  health) path=/health ;;
  verify) path=/api/v1/auth/verify ;;
  *) echo "BENCH_TARGET must be health or verify" >&2; exit 2 ;;
esac

work=$(mktemp -d /tmp/korvane-http-bench.XXXXXX)
chmod 755 "$work"
pgport=$(korvane_free_port)
port=$(korvane_free_port)
nginx_port=$(korvane_free_port)
server_pid=""
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  korvane_pg_stop "$work/pg" || true
  rm -rf "$work"
}
trap cleanup EXIT

korvane_bench_database http_bench
# No trusted-proxy setting: loopback is trusted by default, so X-Real-IP names the client.
korvane_bench_server

seed=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP
users_args=()
if [ "$target" = verify ]; then
  # 128 API keys, so the per-key limit (1000 a minute) is not what is measured.
  "$BUILD/bench/integration/integration_bench_seed" 127.0.0.1 "$pgport" bench "$pgpass" \
    http_bench "$key" "$seed" 128 8 "$work/users.txt"
  sql -c "INSERT INTO system_settings (key, value, category, updated_at) VALUES
          ('totp_replay_protection', 'false', 'security', now())" -c "VACUUM ANALYZE"
fi

# The answer nginx gives: the bytes our server answers, with its content type.
mkdir -p "$work/www" "$work/tmp"
if [ "$target" = health ]; then
  curl -sf "http://127.0.0.1:$port/health" > "$work/www/health"
  location="location = /health { root $work/www; default_type \"application/json; charset=utf-8\"; }"
else
  line=$(head -1 "$work/users.txt")
  body=$(curl -sf -H "X-API-Key: ${line%% *}" -H 'Content-Type: application/json' \
    --data-binary "{\"username\":\"${line#* }\",\"code\":\"$(oathtool --totp -b "$seed")\"}" \
    "http://127.0.0.1:$port$path")
  case "$body" in *"'"*) echo "unexpected answer: $body" >&2; exit 1 ;; esac
  # The static module answers POST with 405; "return" answers any method.
  location="location = $path { default_type \"application/json; charset=utf-8\"; return 200 '$body'; }"
fi
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    $location
  }
}
CONF
/usr/sbin/nginx -c "$work/nginx.conf"
nginx_up() { curl -sf -o /dev/null -X "$([ "$target" = health ] && echo GET || echo POST)" \
  "http://127.0.0.1:$nginx_port$path"; }
for _ in $(seq 1 50); do nginx_up && break; sleep 0.2; done

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }
idle_rss=$(rss_kb)

# One wrk run against PORT with CONNS connections: prints "requests_per_second p99_ms"; a run
# with failed answers marks the whole run as failed. For our server, the largest resident size
# seen while it runs goes to $work/rss.
measure() {
  local which=$1 conns=$2 p=$port sampler=""
  [ "$which" = nginx ] && p=$nginx_port
  local args=("$addresses")
  [ "$target" = verify ] && args+=("$work/users.txt" "$(oathtool --totp -b "$seed")")
  local profiler=""
  if [ "$which" = ours ]; then
    (while sleep 0.25; do rss_kb; done) >> "$work/rss" &
    sampler=$!
    if [ -n "${BENCH_PROFILE:-}" ] && [ "$round" = 1 ]; then
      perf record -q --call-graph dwarf,16384 -F 400 -p "$server_pid" \
        -o "$BENCH_PROFILE-c$conns.data" 2>/dev/null &
      profiler=$!
    fi
  fi
  wrk -t"$wrk_threads" -c"$conns" -d"${seconds}s" --latency -s "$here/load.lua" \
    "http://127.0.0.1:$p$path" -- "${args[@]}" > "$work/wrk.txt"
  [ -n "$sampler" ] && kill "$sampler" && wait "$sampler" 2>/dev/null || true
  [ -n "$profiler" ] && kill -INT "$profiler" && wait "$profiler" 2>/dev/null || true
  korvane_wrk_figures "$work/wrk.txt" || { echo "($which, $conns connections)" >&2; touch "$work/failed"; }
}

echo "target $path, $rounds rounds of ${seconds}s, $wrk_threads wrk threads, $(nproc) cores"
echo "round conns ours_rps ours_p99_ms nginx_rps nginx_p99_ms"
: > "$work/results"
for r in $(seq 1 "$rounds"); do
  round=$r
  for conns in $conn_counts; do
    # The server that goes first changes every round.
    if [ $((r % 2)) = 1 ]; then
      read -r o_rps o_p99 < <(measure ours "$conns")
      read -r n_rps n_p99 < <(measure nginx "$conns")
    else
      read -r n_rps n_p99 < <(measure nginx "$conns")
      read -r o_rps o_p99 < <(measure ours "$conns")
    fi
    [ -e "$work/failed" ] && { echo "aborted: failed answers in round $r (see above)" >&2; exit 1; }
    echo "$r $conns $o_rps $o_p99 $n_rps $n_p99" | tee -a "$work/results"
  done
done

for conns in $conn_counts; do
  col() { awk -v c="$conns" -v i="$1" '$2 == c {print $i}' "$work/results" | korvane_median; }
  o_rps=$(col 3) o_p99=$(col 4) n_rps=$(col 5) n_p99=$(col 6)
  echo "median c=$conns ours: $o_rps req/s, p99 $o_p99 ms; nginx: $n_rps req/s, p99 $n_p99 ms"
  awk -v a="$o_rps" -v b="$n_rps" -v c="$o_p99" -v d="$n_p99" -v n="$conns" -v t="$target" 'BEGIN {
    printf "ratio of medians c=%s: req/s ours/nginx = %.2f%s; p99 ours/nginx = %.2f%s\n", n, a/b,
      t == "health" ? " (goal >= 0.80)" : "", c/d, t == "health" ? " (goal <= 1.50)" : "" }'
  # Each round's two runs are neighbours in time, so their ratio is the steadier figure on a
  # machine whose load changes during the run.
  r_rps=$(awk -v c="$conns" '$2 == c {print $3 / $5}' "$work/results" | korvane_median)
  r_p99=$(awk -v c="$conns" '$2 == c {print $4 / $6}' "$work/results" | korvane_median)
  printf "median of round ratios c=%s: req/s %.2f; p99 %.2f\n" "$conns" "$r_rps" "$r_p99"
done
load_rss=$(sort -n "$work/rss" | tail -1)
echo "resident memory of the server: idle $((idle_rss / 1024)) MB before the rounds," \
  "at most $((load_rss / 1024)) MB under load, $(( $(rss_kb) / 1024 )) MB after (goal < 100 MB)"
