"""Slow request heads against a real server process on loopback: can others still get in?

Starts SERVER_BIN under a low open-file limit (so its connection cap is small), then an attacker
opens slow-head connections until the cap is full: each sends part of a request head, one more
byte every 5 s, and reconnects at once whenever the server drops it. Meanwhile a client asks
GET /api/health on a new connection every 100 ms; prints how many of its tries were answered.

Bounded: everything goes to 127.0.0.1, the attacker holds at most --slow connections and the run
ends after --tries probes (about --tries / 10 seconds plus the start).
Usage: slow_heads_bench.py SERVER_BIN [--nofile 256] [--slow 300] [--tries 80]
"""

import argparse
import os
import re
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HEAD = b"GET /api/health HTTP/1.1\r\nHost: localhost\r\nX-Slow: "


def start_server(binary, nofile, folder):
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    os.makedirs(os.path.join(folder, "inbox"))
    log = open(os.path.join(folder, "server.log"), "w+")
    proc = subprocess.Popen([binary, "--data", os.path.join(folder, "data"), "--import-dir",
                             os.path.join(folder, "inbox"), "--port", "0"],
                            stdout=log, stderr=subprocess.STDOUT, preexec_fn=limit)
    deadline = time.time() + 60
    while time.time() < deadline:
        log.seek(0)
        m = re.search(r"http://localhost:(\d+)/api/health", log.read())
        if m:
            return proc, int(m.group(1))
        time.sleep(0.05)
    proc.kill()
    sys.exit("the server did not start; see " + log.name)


def health(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            return data.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


class Attacker(threading.Thread):
    """Keeps `count` slow-head connections open, reconnecting each one the server drops."""

    def __init__(self, port, count):
        super().__init__(daemon=True)
        self.port, self.count = port, count
        self.stop = threading.Event()
        self.reconnects = 0

    def open_one(self, sel):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        sel.register(s, selectors.EVENT_WRITE, "connecting")

    def run(self):
        sel = selectors.DefaultSelector()
        for _ in range(self.count):
            self.open_one(sel)
        last_drip = time.time()
        while not self.stop.is_set():
            for key, _ in sel.select(timeout=0.05):
                s = key.fileobj
                try:
                    if key.data == "connecting":
                        s.send(HEAD)
                        sel.modify(s, selectors.EVENT_READ, "holding")
                        continue
                    if s.recv(4096):
                        continue
                except OSError:
                    pass
                sel.unregister(s)
                s.close()
                self.reconnects += 1
                self.open_one(sel)
            if time.time() - last_drip >= 5:
                last_drip = time.time()
                for key in list(sel.get_map().values()):
                    if key.data == "holding":
                        try:
                            key.fileobj.send(b"a")
                        except OSError:
                            pass
        for key in list(sel.get_map().values()):
            key.fileobj.close()


def probe_during(server_bin, nofile, tries, prefix, make_load):
    """Starts the server under the open-file limit, starts the load that `make_load(port)` makes (a
    thread with a `stop` event), lets the cap fill, then asks /api/health every 100 ms `tries`
    times. Returns (tries answered, of 5 answered before the load, the load once it has ended)."""
    folder = tempfile.mkdtemp(prefix=prefix)
    proc, port = start_server(server_bin, nofile, folder)
    try:
        ok_before = sum(health(port) for _ in range(5))
        load = make_load(port)
        load.start()
        time.sleep(3)  # the cap fills
        served = 0
        for _ in range(tries):
            served += health(port)
            time.sleep(0.1)
        load.stop.set()
        load.join()
        return served, ok_before, load
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server_bin")
    ap.add_argument("--nofile", type=int, default=256)
    ap.add_argument("--slow", type=int, default=300)
    ap.add_argument("--tries", type=int, default=80)
    args = ap.parse_args()
    # The attacker's own descriptors.
    resource.setrlimit(resource.RLIMIT_NOFILE, (args.slow + 256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    served, ok_before, attacker = probe_during(args.server_bin, args.nofile, args.tries, "slow-heads-",
                                               lambda port: Attacker(port, args.slow))
    print(f"open-file limit {args.nofile}, {args.slow} slow-head connections: /api/health answered "
          f"{served} of {args.tries} (before the attack {ok_before} of 5; attacker reconnected "
          f"{attacker.reconnects} times)")

if __name__ == "__main__":
    main()
