#!/usr/bin/env bash
# GET /health with wrk against our HTTP core and, alternating in the same run, against nginx
# serving an equivalent small JSON file on loopback at the same concurrency. Not part of
# scripts/test. Needs a build with -DKORVANE_BENCH=ON in $BUILD; installs wrk and nginx-light
# when missing. Usage: bench/http/run.sh [ROUNDS] [SECONDS] [CONNECTIONS] [WRK_THREADS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$root/build/release}
rounds=${1:-5}
seconds=${2:-10}
conns=${3:-64}
wrk_threads=${4:-2}
IO_THREADS=${IO_THREADS:-1}
WORKERS=${WORKERS:-2}
NGINX_WORKERS=${NGINX_WORKERS:-1}
source "$root/scripts/lib/pg.sh"  # korvane_free_port
source "$root/bench/lib/wrk.sh"

need=()
command -v wrk >/dev/null || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  apt-get install -y "${need[@]}" >/dev/null
fi

work=$(mktemp -d /tmp/korvane-http-bench.XXXXXX)
chmod 755 "$work"
ours_port=$(korvane_free_port)
nginx_port=$(korvane_free_port)
server_pid="" hold_pid=""
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  [ -n "$hold_pid" ] && kill "$hold_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/hold"
sleep 3600 > "$work/hold" &
hold_pid=$!
"$BUILD/bench/http/http_bench_server" "$ours_port" "$IO_THREADS" "$WORKERS" < "$work/hold" \
  > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 50); do grep -q ready "$work/server.log" && break; sleep 0.2; done
grep -q ready "$work/server.log" || { cat "$work/server.log"; exit 1; }

# nginx: the same kind of answer (a ~100-byte JSON object with its content type), keep-alive,
# no access log.
mkdir -p "$work/www"
curl -s "http://127.0.0.1:$ours_port/health" > "$work/www/health"
cat > "$work/nginx.conf" <<CONF
worker_processes $NGINX_WORKERS;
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
    location = /health { root $work/www; default_type "application/json; charset=utf-8"; }
  }
}
CONF
mkdir -p "$work/tmp"
/usr/sbin/nginx -c "$work/nginx.conf"
for _ in $(seq 1 50); do curl -sf "http://127.0.0.1:$nginx_port/health" >/dev/null && break; sleep 0.2; done

# One wrk run: prints "requests_per_second p99_ms"; only successful answers count.
measure() {
  wrk -t"$wrk_threads" -c"$conns" -d"${seconds}s" --latency "$1" > "$work/wrk.txt"
  korvane_wrk_figures "$work/wrk.txt" || { echo "wrk saw failed answers from $1" >&2; touch "$work/failed"; }
}

median() { korvane_median; }

echo "round ours_rps ours_p99_ms nginx_rps nginx_p99_ms"
: > "$work/results"
for r in $(seq 1 "$rounds"); do
  read -r o_rps o_p99 < <(measure "http://127.0.0.1:$ours_port/health")
  read -r n_rps n_p99 < <(measure "http://127.0.0.1:$nginx_port/health")
  [ -e "$work/failed" ] && { echo "aborted: failed answers (see above)" >&2; exit 1; }
  echo "$r $o_rps $o_p99 $n_rps $n_p99" | tee -a "$work/results"
done
o_rps=$(awk '{print $2}' "$work/results" | median)
o_p99=$(awk '{print $3}' "$work/results" | median)
n_rps=$(awk '{print $4}' "$work/results" | median)
n_p99=$(awk '{print $5}' "$work/results" | median)
echo "median ours: ${o_rps} req/s, p99 ${o_p99} ms; nginx: ${n_rps} req/s, p99 ${n_p99} ms"
awk -v a="$o_rps" -v b="$n_rps" -v c="$o_p99" -v d="$n_p99" \
  'BEGIN {printf "ratio rps ours/nginx = %.2f (goal >= 0.80); p99 ours/nginx = %.2f (goal <= 2.00)\n", a/b, c/d}'
