"""Prints the p50, p95 and slowest of the selfie search times (seconds, one a line) of
scripts/bench_faces.sh.

Usage: search_percentiles.py TIMES_FILE
"""
import sys
t = sorted(float(x) * 1000 for x in open(sys.argv[1]))
pick = lambda q: t[min(len(t) - 1, int(q * len(t)))]
print(f"selfie search     p50 {pick(0.5):.0f} ms, p95 {pick(0.95):.0f} ms, slowest {t[-1]:.0f} ms (target p50 < 500 ms)")
