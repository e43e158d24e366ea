"""Drops the staged photos into the watched folder of a running server and polls its database
(read-only, as another process) and its CPU time until every photo is ready with its faces done
(or failed); prints the import figures of scripts/bench_faces.sh.

Usage: faces_import_poll.py DB PHOTOS SERVER_PID STAGED INBOX FACES_DRAWN
"""
import os, shutil, sqlite3, sys, time
db, want, pid, staged, inbox, expected = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6])
hz = os.sysconf("SC_CLK_TCK")
cores = os.cpu_count()

def cpu():
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / hz  # utime + stime

def loadavg():
    return open("/proc/loadavg").read().split()[0]

c0, t0, l0 = cpu(), time.monotonic(), loadavg()
for name in sorted(os.listdir(staged)):
    shutil.copy(os.path.join(staged, name), inbox)
con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5)
t_ready = c_ready = None
window, marks = 5.0, [(t0, c0)]  # CPU time at every full window, for the timeline
while True:
    ready, failed, faces_done = con.execute(
        "SELECT COALESCE(SUM(status='ready'),0), COALESCE(SUM(status='failed'),0), "
        "COALESCE(SUM(status='ready' AND face_status IN ('done','failed')),0) FROM photos").fetchone()
    now = time.monotonic()
    if now - marks[-1][0] >= window:
        marks.append((now, cpu()))
    if t_ready is None and ready + failed >= want:
        t_ready, c_ready = now, cpu()
    if faces_done + failed >= want:
        break
    try:
        os.kill(pid, 0)
    except OSError:
        sys.exit("server ended")
    time.sleep(0.05)
t1, c1 = time.monotonic(), cpu()
found, face_failed = con.execute(
    "SELECT (SELECT COUNT(*) FROM faces), (SELECT COUNT(*) FROM photos WHERE face_status='failed')").fetchone()
peak = [l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmHWM")][0]
wall, busy = t1 - t0, (c1 - c0) / (t1 - t0)
print(f"photos            {want}, {ready} ready, {failed} failed, face step failed on {face_failed}")
print(f"faces             {found} stored ({expected} drawn; 1, 5 and 24 per photo in turn)")
print(f"all ready         {t_ready - t0:.1f} s ({want / (t_ready - t0):.2f} photos/s without waiting for faces)")
print(f"all faces done    {wall:.1f} s: {want / wall:.2f} photos/s, {found / wall:.1f} faces/s")
print(f"server CPU        {c1 - c0:.1f} s in {wall:.1f} s: {busy:.1f} of {cores} cores busy on average "
      f"({(c_ready - c0) / (t_ready - t0):.1f} until all ready, "
      f"{(c1 - c_ready) / max(t1 - t_ready, 1e-9):.1f} after, while only faces were left)")
timeline = " ".join(f"{(b[1] - a[1]) / (b[0] - a[0]):.1f}" for a, b in zip(marks, marks[1:]))
print(f"cores busy        per {window:.0f} s: {timeline}")
print(f"peak memory       {int(peak) / 1024:.0f} MB (server VmHWM)")
print(f"load average      {l0} at the start, {loadavg()} at the end")
