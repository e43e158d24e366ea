#!/usr/bin/env bash
# The guest portal benchmarks of scripts/bench_guest.sh (see there for what they measure), on a
# bench build that has search_bench and the server.
#
# usage: bench/guest_driver.sh BUILD_DIR [search sizes...]   (ZIP size: BENCH_ZIP_COUNT x BENCH_ZIP_MB)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
shift
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

echo "== selfie search (no inference)"
"$build/bench/search_bench" search "$@"

count=${BENCH_ZIP_COUNT:-100}
mb=${BENCH_ZIP_MB:-20}
echo
echo "== administrator ZIP: $count originals of $mb MB"
"$build/bench/search_bench" zip-setup "$work/data" "$count" "$mb" >"$work/event"
event=$(cat "$work/event")
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
"$build/server/brimvalent-server" --data "$work/data" --port "$port" >"$work/server.log" 2>&1 &
pid=$!
for _ in $(seq 200); do curl -fs "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.1; done
creds=$(head -1 "$work/data/local-admin.txt")
user=${creds%% / *}
pass=${creds#* / }
token=$(curl -fs -D - -o /dev/null -H 'content-type: application/json' \
  -d "{\"username\":\"$user\",\"password\":\"$pass\"}" "http://127.0.0.1:$port/api/auth/login" |
  sed -n 's/^set-cookie: zelvora_session=\([^;]*\).*/\1/ip' | head -1)
hwm() { awk '/VmHWM/ {print $2 / 1024 " MB"}' "/proc/$pid/status"; }
largest=$(find "$work/data/originals" -type f -printf '%s\n' | sort -n | tail -1)
echo "largest original: $((largest / 1048576)) MB; server peak memory before: $(hwm)"
# Warm the page cache so that both sides read from memory.
cat "$work"/data/originals/*/* >/dev/null
for round in ${BENCH_ZIP_ROUNDS:-1 2 3}; do
  ours=$(curl -fs -o /dev/null -w '%{size_download} %{time_total}' -H "authorization: Bearer $token" \
    "http://127.0.0.1:$port/api/events/$event/download.zip")
  t0=$(date +%s.%N)
  (cd "$work/data" && zip -0 -q -r - originals >/dev/null)
  t1=$(date +%s.%N)
  /usr/bin/python3 "$here/zip_rate.py" "$ours" "$t0" "$t1"
done
echo "server peak memory after: $(hwm)"
