#!/usr/bin/env bash
# Builds everything for one kind of build, installing what is missing first.
#
# usage: scripts/build.sh release|test|bench
#   release  optimised server, agent and the embedded web app       → build/release
#   test     the same with AddressSanitizer + UBSan, and the tests   → build/test
#   bench    optimised, with the benchmarks                          → build/bench
# Prints nothing but progress; the build folder is printed last.
# ZV_BUILD_DIR puts the build elsewhere; ZV_CONFIGURE_ONLY=1 stops after configuring (both are
# for scripts/bench_build.sh, which times the compile on its own).
set -euo pipefail
kind=${1:-release}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

case "$kind" in
  release) deps=build ;;
  test) deps=test ;;
  bench) deps=bench ;;
  *) echo "usage: scripts/build.sh release|test|bench" >&2; exit 2 ;;
esac

# Progress goes to standard error: standard output carries only the build folder.
scripts/deps.sh "$deps" >&2
ort_dir=$(scripts/onnxruntime.sh)
scripts/web.sh >&2

jobs=$(nproc)
dir=${ZV_BUILD_DIR:-build/$kind}
flags=(-G Ninja -DZV_ORT_DIR="$ort_dir" -DZV_WEB_DIST="$root/web/dist")
case "$kind" in
  release) flags+=(-DCMAKE_BUILD_TYPE=Release -DZV_TESTS=OFF) ;;
  test) flags+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DZV_SANITIZE=ON -DZV_TESTS=ON) ;;
  bench) flags+=(-DCMAKE_BUILD_TYPE=Release -DZV_TESTS=ON -DZV_BENCH=ON) ;;
esac
cmake -S . -B "$dir" "${flags[@]}" >&2
if [ "${ZV_CONFIGURE_ONLY:-}" != 1 ]; then ninja -C "$dir" -j "$jobs" >&2; fi
echo "$dir"
