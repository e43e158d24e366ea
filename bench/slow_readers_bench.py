"""Clients that ask for a large answer and never read it, against a real server process: what does
each one cost the server's memory?

Starts SERVER_BIN on DATA (a data folder made by `search_bench zip-setup DATA 3 MB WEB_MB`: the
event "bench", without a PIN, of three ready photos with web copies) under an open-file limit with
room for every client, then opens --clients connections from 127.0.0.1, each with a 4 KB receive
buffer and 1460-byte segments (set before it connects, as on a real network: over loopback's own
64 KB segments the kernel takes a whole answer of this size and the cost hides), sends one request
and never reads:

  bundle   GET of the web app's script bundle (the script that index.html loads): the one stored in
           the program, or with --web-dist the one of that build on disk
  zip      POST /api/g/bench/faces/download of the event's three photos

Once every connection has had its first bytes (or --wait seconds have passed, well inside the
server's 60 s write time-out) and the server's memory has stopped moving, prints its resident memory
before the clients came, its peak meanwhile, and the growth per connection.

Bounded: everything goes to 127.0.0.1, --clients connections at most, one request each.
Usage: slow_readers_bench.py SERVER_BIN DATA [--mode bundle|zip] [--clients 2000] [--wait 30]
                             [--web-dist DIR]
"""

import argparse
import json
import os
import re
import resource
import selectors
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time


def start_server(binary, data, nofile, folder, web_dist):
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    inbox = os.path.join(folder, "inbox")
    os.makedirs(inbox, exist_ok=True)
    log = open(os.path.join(folder, "server.log"), "w+")
    # Without a build on disk (the default names a folder that does not exist) the stored one answers.
    env = dict(os.environ, WEB_DIST=web_dist or os.path.join(folder, "no-web-build"))
    proc = subprocess.Popen([binary, "--data", data, "--import-dir", inbox, "--event", "bench", "--port", "0"],
                            stdout=log, stderr=subprocess.STDOUT, preexec_fn=limit, env=env, cwd=folder)
    deadline = time.time() + 60
    while time.time() < deadline:
        log.seek(0)
        m = re.search(r"http://localhost:(\d+)/api/health", log.read())
        if m:
            return proc, int(m.group(1))
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    sys.exit("the server did not start; see " + log.name)


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def settled_rss_kib(pid, rounds=25):
    last = status_kib(pid, "VmRSS")
    for _ in range(rounds):
        time.sleep(0.2)
        now = status_kib(pid, "VmRSS")
        if abs(now - last) <= 512:
            return now
        last = now
    return last


def whole(port, request):
    """Sends `request` on a new connection and reads the whole answer (to the close)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                return data
            data += chunk


def requests(mode, port, data):
    if mode == "bundle":
        page = whole(port, b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        m = re.search(rb'src="(/assets/[^"]+\.js)"', page)
        if not m:
            sys.exit("no script in the page")
        return b"GET " + m.group(1) + b" HTTP/1.1\r\nHost: localhost\r\n\r\n"
    db = sqlite3.connect(f"file:{os.path.join(data, 'zelvora.db')}?mode=ro", uri=True)
    ids = [r[0] for r in db.execute("SELECT p.id FROM photos p JOIN events e ON e.id = p.event_id "
                                    "WHERE e.slug = 'bench' AND p.status = 'ready' ORDER BY p.created_at")]
    db.close()
    body = json.dumps({"photo_ids": ids}).encode()
    return (b"POST /api/g/bench/faces/download HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def slow_clients(pid, port, request, count, wait):
    """Opens `count` connections that send `request` and never read; returns them (open), how many
    had their first bytes within `wait` seconds, and the server's largest resident memory seen."""
    sel = selectors.DefaultSelector()
    socks, answered, rss = [], 0, 0
    pending = count
    deadline = time.time() + wait
    while (pending or sel.get_map()) and time.time() < deadline:
        # A few hundred at a time, so that the listen queue never overflows.
        while pending and len(sel.get_map()) < 256:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1460)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            sel.register(s, selectors.EVENT_WRITE, "connecting")
            socks.append(s)
            pending -= 1
        rss = max(rss, status_kib(pid, "VmRSS"))
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            if key.data == "connecting":
                try:
                    s.send(request)
                except OSError:
                    sel.unregister(s)
                    continue
                sel.modify(s, selectors.EVENT_READ, "waiting")
            else:
                # Bytes (or the end) have come: never read, only noted.
                sel.unregister(s)
                answered += 1
    sel.close()
    return socks, answered, rss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server_bin")
    ap.add_argument("data")
    ap.add_argument("--mode", choices=["bundle", "zip"], default="bundle")
    ap.add_argument("--clients", type=int, default=2000)
    ap.add_argument("--wait", type=float, default=30)
    ap.add_argument("--web-dist")
    args = ap.parse_args()
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    nofile = min(hard, args.clients + 1200)
    resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, hard))

    folder = tempfile.mkdtemp(prefix="slow-readers-")
    proc, port = start_server(os.path.abspath(args.server_bin), os.path.abspath(args.data), nofile, folder,
                              args.web_dist and os.path.abspath(args.web_dist))
    try:
        request = requests(args.mode, port, args.data)
        # Twice the whole answer first: what a first answer allocates once is in place.
        sizes = [len(whole(port, request.replace(b"Host: localhost\r\n", b"Host: localhost\r\nConnection: close\r\n")))
                 for _ in range(2)]
        before = settled_rss_kib(proc.pid)
        start = time.time()
        socks, answered, seen = slow_clients(proc.pid, port, request, args.clients, args.wait)
        took = time.time() - start
        after = settled_rss_kib(proc.pid)
        peak = max(seen, after, status_kib(proc.pid, "VmRSS"))
        alive = proc.poll() is None
        for s in socks:
            s.close()
        per = (peak - before) / max(args.clients, 1)
        kind = args.mode + (" from disk" if args.web_dist else "")
        print(f"{kind}: answer {sizes[-1] / 1e6:.2f} MB; {args.clients} connections that never read "
              f"({answered} had their first bytes, in {took:.1f} s): server resident {before / 1024:.0f} MB "
              f"before, peak {peak / 1024:.0f} MB with them (process peak {status_kib(proc.pid, 'VmHWM') / 1024:.0f} "
              f"MB): {per:.0f} KiB per connection{'' if alive else '; the server died'}")
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
