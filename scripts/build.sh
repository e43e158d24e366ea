#!/usr/bin/env bash
# Builds one kind of build, installing what is missing first.
#
# usage: scripts/build.sh release|test|bench [TARGET...]
#   release  optimised server, agent and the embedded web app       → build/release
#   test     the same with AddressSanitizer + UBSan, and the tests   → build/test
#   bench    optimised, with every benchmark                         → build/bench
# With targets, only those (and what they need) are built; without, everything of that kind.
# Prints nothing but progress; the build folder is printed last, as an absolute path.
#
# The bench build is the one folder every benchmark script builds in and runs from; BENCH_BUILD_DIR
# puts it elsewhere. ZV_BUILD_DIR puts a release or test build elsewhere and ZV_CONFIGURE_ONLY=1
# stops after configuring (both are for scripts/bench_build.sh, which times the compile on its own).
set -euo pipefail
kind=${1:-release}
[ $# -gt 0 ] && shift
root=$(cd "$(dirname "$0")/.." && pwd)

case "$kind" in
  release|test) dir=${ZV_BUILD_DIR:-$root/build/$kind} ;;
  bench) dir=${BENCH_BUILD_DIR:-$root/build/bench} ;;
  *) echo "usage: scripts/build.sh release|test|bench [TARGET...]" >&2; exit 2 ;;
esac
# A folder given relative is taken from where the command was run.
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
cd "$root"

case "$kind" in
  release) deps=build ;;
  test) deps=test ;;
  bench) deps=bench ;;
esac

# Progress goes to standard error: standard output carries only the build folder.
scripts/deps.sh "$deps" >&2
ort_dir=$(scripts/onnxruntime.sh)
scripts/web.sh >&2

jobs=$(nproc)
flags=(-G Ninja -DZV_ORT_DIR="$ort_dir" -DZV_WEB_DIST="$root/web/dist")
case "$kind" in
  release) flags+=(-DCMAKE_BUILD_TYPE=Release -DZV_TESTS=OFF) ;;
  test) flags+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DZV_SANITIZE=ON -DZV_TESTS=ON) ;;
  # The benchmarks need none of the tests (the tunnel's stand-in hub is built for them too).
  bench) flags+=(-DCMAKE_BUILD_TYPE=Release -DZV_TESTS=OFF -DZV_BENCH=ON) ;;
esac
cmake -S . -B "$dir" "${flags[@]}" >&2
if [ "${ZV_CONFIGURE_ONLY:-}" != 1 ]; then ninja -C "$dir" -j "$jobs" "$@" >&2; fi
echo "$dir"
