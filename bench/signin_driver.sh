#!/usr/bin/env bash
# Sign-in cost and its effect on the other routes, as scripts/bench_signin.sh describes (ZV_ALLOCATOR
# there too).
#
# usage: bench/signin_driver.sh SERVER_BIN SECONDS
set -euo pipefail
bin=$1
secs=$2
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
preload=
case "${ZV_ALLOCATOR:-}" in
  mimalloc) preload=/usr/lib/x86_64-linux-gnu/libmimalloc.so.2 ;;
  jemalloc) preload=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2 ;;
esac
env ${preload:+LD_PRELOAD=$preload} "$bin" --data "$work/data" --port "$port" >"$work/server.log" 2>&1 &
server_pid=$!
base=http://127.0.0.1:$port
for _ in $(seq 100); do curl -fs "$base/api/health" >/dev/null && break; sleep 0.1; done

note=$(cat "$work/data/local-admin.txt")
user=${note%% / *}
pass=${note#* / }
login=$(printf '{"username":"%s","password":"%s"}' "$user" "$pass")
token=$(curl -fs -D - -o /dev/null -H 'content-type: application/json' -d "$login" "$base/api/auth/login" |
  sed -n 's/^set-cookie: zelvora_session=\([0-9a-f]*\);.*/\1/Ip')
[ -n "$token" ] || { echo "sign-in failed" >&2; exit 1; }
for i in $(seq 100); do
  curl -fs -o /dev/null -H "authorization: Bearer $token" -H 'content-type: application/json' \
    -d "{\"title\":\"Event $i\",\"partner_a\":\"A\",\"partner_b\":\"B\"}" "$base/api/events"
done

cat >"$work/login.lua" <<LUA
wrk.method = "POST"
wrk.body = '$login'
wrk.headers["content-type"] = "application/json"
LUA

# wrk's latency report → "avg_ms p99_ms"
latency() {
  awk '
    function ms(v) { if (v ~ /us$/) { sub(/us/, "", v); return v / 1000 } if (v ~ /ms$/) { sub(/ms/, "", v); return v }
                     if (v ~ /s$/) { sub(/s/, "", v); return v * 1000 } return v }
    $1 == "Latency" && !avg { avg = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { print avg, p99 }' "$1"
}
list() { wrk -t 1 -c 1 -d "${secs}s" --latency -H "authorization: Bearer $token" "$base/api/events" >"$1"; }

list "$work/idle.out"
read -r idle_avg idle_p99 < <(latency "$work/idle.out")

wrk -t 8 -c 8 -d "${secs}s" -s "$work/login.lua" "$base/api/auth/login" >"$work/login.out" &
sleep 0.5
list "$work/busy.out"
wait %%
read -r busy_avg busy_p99 < <(latency "$work/busy.out")
peak_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")
sleep 10
after_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status")
rate=$(awk '/Requests\/sec/ {print $2}' "$work/login.out")
non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/login.out")

printf 'server %s, %s cores, %ss per phase\n' "$bin" "$(nproc)" "$secs"
printf 'sign-ins (8 clients)             %10s /s%s\n' "$rate" "${non2xx:+  (non-2xx: $non2xx)}"
printf 'GET /api/events, 100 events idle  avg %8.2f ms   p99 %8.2f ms\n' "$idle_avg" "$idle_p99"
printf 'GET /api/events during sign-ins   avg %8.2f ms   p99 %8.2f ms\n' "$busy_avg" "$busy_p99"
awk -v a="$busy_avg" -v b="$idle_avg" -v pa="$busy_p99" -v pb="$idle_p99" \
  'BEGIN { printf "busy/idle: avg %.2fx, p99 %.2fx (target: within 2x)\n", a / b, pa / pb }'
printf 'server memory: peak %d MB, 10 s after the sign-ins %d MB (target < 100 MB)\n' "$((peak_kb / 1024))" "$((after_kb / 1024))"
