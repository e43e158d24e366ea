#!/usr/bin/env bash
# Times a from-scratch build of the test configuration (the one scripts/build.sh test makes) with
# the compiler cache off, so that the figure is the compiler's own work.
#
# usage: scripts/bench_build.sh [CORES] [TOP]
#   CORES  run the build on this many cores only (taskset on cores 0..CORES-1, ninja -j CORES);
#          default: every core
#   TOP    how many of the slowest compile steps to list (default 10)
# ZV_BENCH_CPUS picks other cores than 0..CORES-1 (a taskset list such as "2,3"), so that two
# builds can be compared side by side on cores of their own.
#
# The build folder is build/bench-build (ZV_BENCH_BUILD_DIR overrides it); it is removed first.
# Prints the wall time, the CPU time (user + system of every compiler and linker run), the peak
# memory of one step, the load average before and after, and the compile steps that took the most
# CPU time (each compile runs under /usr/bin/time; the log is $dir/compile-times.log).
# CPU time is the figure to compare on a busy machine: wall time depends on what else runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cores=${1:-$(nproc)}
top=${2:-10}
dir=${ZV_BENCH_BUILD_DIR:-build/bench-build}

command -v /usr/bin/time >/dev/null || { echo "bench_build.sh: /usr/bin/time is missing (scripts/deps.sh bench installs it)" >&2; exit 1; }
cpus=${ZV_BENCH_CPUS:-0-$((cores - 1))}

# No compiler cache, whatever the environment says; each C++ compile is timed on its own.
export CCACHE_DISABLE=1
unset CMAKE_C_COMPILER_LAUNCHER
rm -rf "$dir"
mkdir -p "$dir"
case $dir in /*) steps=$dir/compile-times.log ;; *) steps=$root/$dir/compile-times.log ;; esac
export CMAKE_CXX_COMPILER_LAUNCHER="/usr/bin/time;-a;-o;$steps;-f;%e %U %S %C"
# Packages, ONNX Runtime and the web app are made here too, before the timed part.
ZV_BUILD_DIR=$dir ZV_CONFIGURE_ONLY=1 scripts/build.sh test >"$dir/configure.log" 2>&1 || {
  tail -n 30 "$dir/configure.log" >&2
  exit 1
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
times=$(mktemp)
trap 'rm -f "$times"' EXIT
/usr/bin/time -f '%e %U %S %M' -o "$times" taskset -c "$cpus" ninja -C "$dir" -j "$cores" >"$dir/bench-ninja.log" 2>&1 || {
  tail -n 30 "$dir/bench-ninja.log" >&2
  exit 1
}
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
read -r wall user sys maxrss <"$times"

echo "test build from scratch, ccache off, $cores core(s) (taskset $cpus, ninja -j $cores), $(git rev-parse --short HEAD 2>/dev/null || echo "no git")"
printf 'wall %8.1f s\n' "$wall"
awk -v u="$user" -v s="$sys" 'BEGIN { printf "cpu  %8.1f s  (user %.1f + sys %.1f)\n", u + s, u, s }'
printf 'peak memory of one step %d MiB\n' $((maxrss / 1024))
echo "load average before: $load_before   after: $load_after"
echo "compile steps with the most CPU time (cpu s, wall s, output):"
# Each line: wall user sys and the command; the output follows "-o".
awk '{ out = ""; for (i = 4; i < NF; i++) if ($i == "-o") out = $(i + 1)
       printf "%8.1f %8.1f  %s\n", $2 + $3, $1, out }' "$steps" | sort -rn | head -n "$top"
awk '{ c += $2 + $3; n++ } END { printf "sum over %d C++ compile steps: %.1f s cpu\n", n, c }' "$steps"
