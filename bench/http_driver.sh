#!/usr/bin/env bash
# The server against nginx of scripts/bench_http.sh (see there for what it measures).
#
# usage: bench/http_driver.sh SERVER_BIN SECONDS SERVER_CORES WRK_CORES THREADS
set -euo pipefail
bin=$1
secs=$2
srv_cores=$3
wrk_cores=$4
threads=$5
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Our server.
p1=$(free_port)
mkdir -p "$work/import"
taskset -c "$srv_cores" "$bin" --data "$work/data" --import-dir "$work/import" --port "$p1" >"$work/server.log" 2>&1 &
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$p1/api/health" >/dev/null && break; sleep 0.1; done

# nginx with the same JSON as a static file.
p2=$(free_port)
mkdir -p "$work/www/api" "$work/nginx"
printf '{"ok":true}' >"$work/www/api/health"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$p2; root $work/www; }
}
CONF
taskset -c "$srv_cores" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$p2/api/health" >/dev/null && break; sleep 0.1; done

run() {  # url → "rate p99_ms"
  taskset -c "$wrk_cores" wrk -t "$(taskset -c "$wrk_cores" nproc)" -c 64 -d "${secs}s" --latency "$1" >"$work/wrk.out"
  rate=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' "$work/wrk.out")
  echo "$rate $p99"
}
read -r ours ours_p99 < <(run "http://127.0.0.1:$p1/api/health")
read -r ng ng_p99 < <(run "http://127.0.0.1:$p2/api/health")
printf 'server cores %s (%s threads each), wrk cores %s, %ss, 64 connections\n' "$srv_cores" "$threads" "$wrk_cores" "$secs"
printf '%-22s %12s req/s   p99 %8s ms\n' "brimvalent /api/health" "$ours" "$ours_p99" "nginx static file" "$ng" "$ng_p99"
awk -v a="$ours" -v b="$ng" -v pa="$ours_p99" -v pb="$ng_p99" 'BEGIN { printf "rate ratio %.2f (target >= 0.8), p99 ratio %.2f (target <= 2)\n", a/b, pa/pb }'
