"""Prints the rate of the server's ZIP download against `zip -0` over the same files, and the ratio.

Usage: zip_rate.py "BYTES SECONDS" ZIP_START ZIP_END   (the first as curl -w prints it; the
others as date +%s.%N prints them)
"""
import sys
size, secs = sys.argv[1].split()
size, secs = int(size), float(secs)
zsecs = float(sys.argv[3]) - float(sys.argv[2])
ours = size / secs / 1e6
theirs = size / zsecs / 1e6
print(f"ours {ours:8.0f} MB/s ({size / 1e9:.2f} GB in {secs:.2f} s)   zip -0 {theirs:8.0f} MB/s ({zsecs:.2f} s)   ratio {ours / theirs:.2f}")
