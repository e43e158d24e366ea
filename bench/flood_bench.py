"""A flood of expensive requests from one address against a real server: does anyone else get in?

Starts each SERVER_BIN in turn on the same workload (one after another, same session) and floods it
from 127.0.0.2 (all of 127.0.0.0/8 is this machine; the server keeps its queues and limits per
client address):

  signin   --connections clients (600) each posting {"username":"studio","password":"wrong"} to
           POST /api/auth/login in a loop, as fast as the answers come
  selfie   --connections clients (300) each posting --selfie (a 3 MB 12 MP photo) to
           POST /api/g/bench/faces/search in a loop; the data folder comes from --data (made by
           face_step_bench search-setup) with the models of --models

After a few seconds of flood, for --seconds: a guest asks GET /api/g/{slug}/info from 127.0.0.3
every 0.5 s (each on its own connection, up to 30 s to answer), and another client from 127.0.0.4
does the work the flood does, rightly: the administrator's sign-in with the right password, or a
selfie search, one after another with a pause of 1 s between. Prints, per server: what the flood
got (answers by status), the guest page's share answered within 2 s with p50/p95/max (and its idle
p50 before the flood), the other client's times, and the server's peak memory.

Bounded: 127.0.0.2-4 (and 127.2.x.y with --sources) only, at most --connections flood connections at once; each run ends after
about --seconds plus 10 s.
With --sources N the flood comes from N addresses (127.2.x.y) instead of one: a crowd whose every
address stays within its own limits, so that only the queues' turns keep the others' work going.

Usage: flood_bench.py --mode signin|selfie [--connections N] [--sources N] [--seconds S]
                      [--processes P] [--data DIR --models DIR --selfie FILE] SERVER_BIN [...]
"""

import argparse
import json
import multiprocessing
import os
import selectors
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

FLOOD_FROM, PAGE_FROM, OTHER_FROM, ADMIN_FROM = "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.9"
# Binding a client socket to an address takes a local port at once, one that no connection in
# TIME_WAIT holds; tens of thousands of reconnections a minute run out of them. With this option
# the port is chosen at connect(), per destination, as for an unbound socket.
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def client_socket(source):
    s = socket.socket()
    s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
    s.bind((source, 0))
    return s
BOUNDARY = "----zvfloodbench7MA4YWxkTrZu0gW"


def free_port():
    # On all addresses, as the server binds: a port that the flood's clients of a run before left
    # bound on 127.0.0.2 is not free for it.
    s = socket.socket()
    s.bind(("0.0.0.0", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def read_answer(sock, deadline):
    """One whole HTTP answer (content-length bodies) -> (status, headers, body); None on failure."""
    data = b""
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            head = data[:end].decode("latin-1").split("\r\n")
            headers = {}
            for line in head[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0"))
            if len(data) >= end + 4 + length:
                return int(head[0].split()[1]), headers, data[end + 4:end + 4 + length]
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk


def request(port, method, path, body=b"", headers=None, source="127.0.0.1", timeout=30.0):
    """One request on its own connection -> (status, headers, body, seconds); status 0 on failure."""
    start = time.monotonic()
    deadline = start + timeout
    head = f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
    for k, v in (headers or {}).items():
        head += f"{k}: {v}\r\n"
    if body or method == "POST":
        head += f"Content-Length: {len(body)}\r\n"
    try:
        with client_socket(source) as s:
            s.settimeout(timeout)
            s.connect(("127.0.0.1", port))
            s.sendall(head.encode() + b"\r\n" + body)
            got = read_answer(s, deadline)
    except OSError:
        got = None
    took = time.monotonic() - start
    if got is None:
        return 0, {}, b"", took
    return got[0], got[1], got[2], took


def login_body(user, password):
    return json.dumps({"username": user, "password": password}).encode()


def selfie_body(path):
    with open(path, "rb") as f:
        photo = f.read()
    return (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"selfie\"; filename=\"me.jpg\"\r\n"
            f"Content-Type: image/jpeg\r\n\r\n").encode() + photo + f"\r\n--{BOUNDARY}--\r\n".encode()


# ---- the flood: one process per share of the connections, each a loop over non-blocking sockets


def flood_source(index, sources):
    """The address of the flood's connection `index`: FLOOD_FROM, or one of `sources` others."""
    if sources <= 1:
        return FLOOD_FROM
    i = index % sources
    return f"127.2.{i // 250}.{i % 250 + 1}"


def flood_process(port, first, count, sources, payload, stop, results):
    """Keeps `count` connections (numbered from `first`) sending `payload` (a whole request) one
    after another; an answer that comes before the request is fully sent, or that closes, ends the
    connection (closed with a reset, so that no TIME_WAIT piles up), and another is opened from the
    same address."""
    sel = selectors.DefaultSelector()
    statuses = {}
    reconnects = 0

    def open_one(index):
        s = client_socket(flood_source(index, sources))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ, {"sent": 0, "got": b"", "index": index})

    def close(s):
        sel.unregister(s)
        s.close()

    for i in range(count):
        open_one(first + i)
    view = memoryview(payload)
    while not stop.is_set():
        for key, events in sel.select(timeout=0.1):
            s, d = key.fileobj, key.data
            try:
                if events & selectors.EVENT_WRITE and d["sent"] < len(payload):
                    d["sent"] += s.send(view[d["sent"]:d["sent"] + (1 << 20)])
                    if d["sent"] == len(payload):
                        sel.modify(s, selectors.EVENT_READ, d)
                if events & selectors.EVENT_READ:
                    chunk = s.recv(65536)
                    if not chunk:
                        raise ConnectionError()
                    d["got"] += chunk
                    end = d["got"].find(b"\r\n\r\n")
                    if end < 0:
                        continue
                    head = d["got"][:end].decode("latin-1").lower()
                    length = 0
                    for line in head.split("\r\n")[1:]:
                        if line.startswith("content-length:"):
                            length = int(line.split(":")[1])
                    if len(d["got"]) < end + 4 + length:
                        continue
                    status = int(head.split()[1])
                    statuses[status] = statuses.get(status, 0) + 1
                    if d["sent"] < len(payload) or "connection: close" in head:
                        raise ConnectionError()
                    d["sent"], d["got"] = 0, b""
                    sel.modify(s, selectors.EVENT_WRITE | selectors.EVENT_READ, d)
            except (OSError, ConnectionError, ValueError, IndexError):
                close(s)
                reconnects += 1
                try:
                    open_one(d["index"])
                except OSError:
                    time.sleep(0.01)
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    results.put((statuses, reconnects))


# ---- one run


def start_server(binary, folder, face):
    """The server on a free port: (process, port)."""
    path, want = ("/api/meta", b'"face_ready":true') if face else ("/api/health", b'"ok":true')
    for _ in range(5):
        port = free_port()
        log = open(os.path.join(folder, "server.log"), "wb")
        proc = subprocess.Popen([binary, "--data", os.path.join(folder, "data"), "--port", str(port)],
                                stdout=log, stderr=subprocess.STDOUT)
        for _ in range(1200):
            status, _, body, _ = request(port, "GET", path, timeout=2)
            if status == 200 and want in body:
                return proc, port
            if proc.poll() is not None:
                break
            time.sleep(0.1)
        proc.kill()
        proc.wait()
        if b"Address already in use" not in open(os.path.join(folder, "server.log"), "rb").read():
            break
    sys.exit(f"{binary} did not become ready: see {folder}/server.log")


def memory_mb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024
    return 0


class AnonPeak(threading.Thread):
    """The server's largest anonymous resident memory, sampled every 0.2 s. VmHWM also counts the
    file pages that each database connection maps (the selfie search reads the faces through a
    memory map): shared page cache, not the server's own memory."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.stop = pid, 0, threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                self.peak = max(self.peak, memory_mb(self.pid, "RssAnon"))
            except OSError:
                return
            time.sleep(0.2)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def run(binary, args):
    folder = tempfile.mkdtemp(prefix="zv-flood-")
    data = os.path.join(folder, "data")
    if args.mode == "selfie":
        shutil.copytree(args.data, data, symlinks=True)
        os.makedirs(os.path.join(data, "models"), exist_ok=True)
        for name in ("det_10g.onnx", "w600k_r50.onnx"):
            target = os.path.join(data, "models", name)
            if not os.path.exists(target):
                os.symlink(os.path.join(os.path.abspath(args.models), name), target)
    proc, port = start_server(binary, folder, args.mode == "selfie")
    try:
        json_type = {"content-type": "application/json"}
        if args.mode == "signin":
            with open(os.path.join(data, "local-admin.txt")) as f:
                user, _, password = f.read().strip().partition(" / ")
            status, headers, _, _ = request(port, "POST", "/api/auth/login", login_body(user, password), json_type,
                                            source=ADMIN_FROM)
            token = headers.get("set-cookie", "").split(";")[0]
            status, _, body, _ = request(port, "POST", "/api/events", b'{"title":"Flood"}',
                                         {**json_type, "cookie": token}, source=ADMIN_FROM)
            if status != 200:
                sys.exit(f"cannot create the event: {status} {body!r}")
            slug = json.loads(body)["slug"]
            payload_body, payload_type = login_body("studio", "wrong"), "application/json"
            path = "/api/auth/login"

            def other():
                return request(port, "POST", "/api/auth/login", login_body(user, password), json_type,
                               source=OTHER_FROM)
        else:
            slug = "bench"
            payload_body, payload_type = selfie_body(args.selfie), f"multipart/form-data; boundary={BOUNDARY}"
            path = f"/api/g/{slug}/faces/search"

            def other():
                return request(port, "POST", path, payload_body, {"content-type": payload_type}, source=OTHER_FROM)

        page = f"/api/g/{slug}/info"
        idle = [request(port, "GET", page, source=PAGE_FROM)[3] for _ in range(20)]
        idle_other = [other() for _ in range(3)]
        payload = (f"POST {path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: {payload_type}\r\n"
                   f"Content-Length: {len(payload_body)}\r\n\r\n").encode() + payload_body

        anon = AnonPeak(proc.pid)
        anon.start()
        ctx = multiprocessing.get_context("fork")
        stop, results = ctx.Event(), ctx.Queue()
        shares = [args.connections // args.processes + (i < args.connections % args.processes)
                  for i in range(args.processes)]
        firsts = [sum(shares[:i]) for i in range(len(shares))]
        floods = [ctx.Process(target=flood_process, args=(port, first, n, args.sources, payload, stop, results))
                  for first, n in zip(firsts, shares)]
        for p in floods:
            p.start()
        time.sleep(args.warmup)

        pages, others, threads = [], [], []
        lock = threading.Lock()

        def probe_page():
            status, _, _, took = request(port, "GET", page, source=PAGE_FROM)
            with lock:
                pages.append((status, took))

        def probe_other(until):
            while time.monotonic() < until:
                status, _, body, took = other()
                others.append((status, took, body[:80]))
                time.sleep(1.0)

        until = time.monotonic() + args.seconds
        other_thread = threading.Thread(target=probe_other, args=(until,))
        other_thread.start()
        while time.monotonic() < until:
            t = threading.Thread(target=probe_page)
            t.start()
            threads.append(t)
            time.sleep(0.5)
        for t in threads:
            t.join()
        other_thread.join()
        stop.set()
        statuses, reconnects = {}, 0
        for _ in floods:
            s, r = results.get(timeout=60)
            reconnects += r
            for k, v in s.items():
                statuses[k] = statuses.get(k, 0) + v
        for p in floods:
            p.join()
        peak = memory_mb(proc.pid, "VmHWM")
        anon.stop.set()
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(folder, ignore_errors=True)

    # Every probe counts, an unanswered one with the time it was given (30 s).
    times = [took if status == 200 else max(took, 30.0) for status, took in pages]
    within = sum(1 for status, took in pages if status == 200 and took <= 2.0)
    unanswered = sum(1 for status, _ in pages if status != 200)
    flood_total = sum(statuses.values())
    elapsed = args.seconds + args.warmup
    origin = FLOOD_FROM if args.sources <= 1 else f"{args.sources} addresses (127.2.x.y)"
    print(f"server {binary}")
    print(f"  flood: {args.connections} connections from {origin}, {flood_total} answers in about "
          f"{elapsed:.0f} s ({flood_total / elapsed:.0f}/s): "
          + ", ".join(f"{k}: {v}" for k, v in sorted(statuses.items())) + f"; {reconnects} reconnections")
    print(f"  guest page {page} from {PAGE_FROM}: idle p50 {statistics.median(idle) * 1000:.1f} ms; "
          f"during the flood {within} of {len(pages)} within 2 s ({100 * within / max(1, len(pages)):.0f}%)"
          + (f", p50 {percentile(times, 50):.3f} s, p95 {percentile(times, 95):.3f} s, max {max(times):.3f} s"
             if times else "")
          + (f" ({unanswered} not answered within 30 s)" if unanswered else ""))
    what = "right password" if args.mode == "signin" else "selfie"
    print(f"  {what} from {OTHER_FROM}: idle " + ", ".join(f"{r[0]} in {r[3]:.2f} s" for r in idle_other)
          + f"; during the flood {len(others)} tries: "
          + ", ".join(f"{status} in {took:.2f} s" for status, took, _ in others))
    if others:
        print(f"    slowest {max(t for _, t, _ in others):.2f} s; answered 200: "
              f"{sum(1 for s, _, _ in others if s == 200)} of {len(others)}")
    print(f"  server peak memory {peak} MB (anonymous: {anon.peak} MB)")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("servers", nargs="+")
    ap.add_argument("--mode", choices=["signin", "selfie"], required=True)
    ap.add_argument("--connections", type=int)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--warmup", type=float, default=3)
    ap.add_argument("--processes", type=int, default=4)
    ap.add_argument("--sources", type=int, default=1,
                    help="spread the flood over this many addresses (each within its own limits)")
    ap.add_argument("--data")
    ap.add_argument("--models")
    ap.add_argument("--selfie")
    args = ap.parse_args()
    if args.connections is None:
        args.connections = 600 if args.mode == "signin" else 300
    if args.mode == "selfie" and not (args.data and args.models and args.selfie):
        ap.error("--mode selfie needs --data, --models and --selfie")
    print(f"machine: {os.cpu_count()} cores, load average {' '.join(open('/proc/loadavg').read().split()[:3])}")
    for binary in args.servers:
        run(binary, args)
    print(f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}")


if __name__ == "__main__":
    main()
