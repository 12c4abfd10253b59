#!/usr/bin/env bash
# Requests per second of our HTTP layer next to nginx on loopback: the same static file
# (htmx.min.js) and a small JSON answer, 16 connections, the same fixed time for each (wrk
# can stop a thread after a count, but it still waits out its duration, which would make
# requests/s meaningless).
# Usage: bench/http/run.sh BUILD_DIR   (a Release build with the target http_bench_server)
# RUNS repeats each route; each run also prints its ratio as a RESULT line, and the server's
# peak memory ends as an RSS line (bench/lib.sh).
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
seconds=${SECONDS_PER_RUN:-5}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
runs=$(bench_runs)
root=$(cd "$here/../.." && pwd)
cmake --build "$build" --target http_bench_server >/dev/null
server_bin="$build/bench/http/http_bench_server"

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as an unprivileged user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do curl -fsS -o /dev/null "http://127.0.0.1:$1$2" && return 0; sleep 0.05; done; return 1; }

ours=$(free_port)
"$server_bin" "$ours" &
pids+=($!)
ours_pid=$!

theirs=$(free_port)
mkdir -p "$work/www/static/js" "$work/www/api" "$work/logs"
cp "$root/node_modules/htmx.org/dist/htmx.min.js" "$work/www/static/js/"
printf '{"status":"ok"}\n' >"$work/www/api/health"
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $work/logs; proxy_temp_path $work/logs; fastcgi_temp_path $work/logs;
  uwsgi_temp_path $work/logs; scgi_temp_path $work/logs;
  types { text/javascript js; application/json json; }
  server {
    listen 127.0.0.1:$theirs;
    root $work/www;
    location = /api/health { default_type application/json; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)

wait_port "$ours" /api/health
wait_port "$theirs" /api/health

threads=2
rps() { wrk -t"$threads" -c16 -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'; }

printf '%-12s %14s %14s %8s\n' route "ours req/s" "nginx req/s" ratio
ratio_static=""
for _ in $(seq "$runs"); do
  for route in /static/js/htmx.min.js /api/health; do
    a=$(rps "http://127.0.0.1:$ours$route")
    b=$(rps "http://127.0.0.1:$theirs$route")
    r=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')
    [[ $route == /static/* ]] && ratio_static=$r
    name=$([[ $route == /static/* ]] && echo static || echo json)
    printf '%-12s %14s %14s %8s\n' "$name" "$a" "$b" "$r"
    # Rates, so ours over theirs: above 1 means we are faster.
    bench_result "http-$name" "$a" "$b"
  done
done
awk '/^VmHWM:/ { print "RSS " $2 }' "/proc/$ours_pid/status"
echo "static file ratio (ours / nginx, target >= 0.5): $ratio_static"
