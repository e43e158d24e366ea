"""Polls the database of a running server (read-only, as another process) until every photo is
ready or failed; prints "ready failed". Ends with an error when the server ends first.

Usage: import_poll.py DB PHOTOS SERVER_PID
"""
import os, sqlite3, sys, time
db, want, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5)
while True:
    ready, failed = con.execute(
        "SELECT COALESCE(SUM(status='ready'),0), COALESCE(SUM(status='failed'),0) FROM photos").fetchone()
    if ready + failed >= want:
        print(ready, failed)
        break
    try:
        os.kill(pid, 0)
    except OSError:
        sys.exit("server ended")
    time.sleep(0.05)
