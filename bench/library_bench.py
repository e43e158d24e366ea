"""The server's costs on a photographer's library of many events, measured against a real server.

For each library size (photos in events of 1,500, rows written straight into the server's own
database, three small stored files per photo, linked to a few source files; the two events that
are deleted have three faces per photo with 2 KB embeddings, as the face step stores them) it
prints:

  build   the time the library took to make (rows and files)
  start   from the program's start until /api/health answers, after a clean stop (median of 3)
  crash   the same after the server was killed (kill -9): the start then puts the store in order
          before it listens, reading every stored file's name and every photo's content hash
          once (median of 3)
  list    GET /api/events, the admin app's event list with its counts (median of 20)
  dash    the admin dashboard: the event list, then every event's cover
          (/api/events/{id}/photos?status=ready&limit=1), one after another (median of 5)
  page    a deep gallery page: /api/g/{slug}/photos?limit=200&offset=1300 (median of 20)
  photo   DELETE /api/photos/{id} of the photos of a small event added for it (median of 10)
  event   DELETE /api/events/{id} of an event of 1,500 photos, and of one of 5,000 photos added to
          the library for it, with its rows and files flushed to the disk first (`sync`, as those
          of any real event are), while three clients send an edit of another event, an upload and
          a photo's deletion every 10 ms: the deletion's time, the slowest request answered while
          it ran, the slowest photo deletion among them, how many failed, what the server wrote
          from the deletion's start until its files were unlinked (MB), and when that was (s)
  peak    the server's peak resident memory
  idle    with --idle SECONDS: the server's CPU time over that long with nothing to do (the workers
          poll their queues every 15 s), as milliseconds a minute

Only the event's size should matter: the same figures at 1,500, 30,000 and 150,000 photos.

Run through scripts/bench_library.sh, which builds the Release server first.
Usage: library_bench.py SERVER_BIN [--sizes 1500,30000,150000] [--idle SECONDS]
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

EVENT_PHOTOS = 1500
BIG_EVENT_PHOTOS = 5000
FACES_PER_PHOTO = 3  # of the events that are deleted
LINKS_PER_SOURCE = 50000  # well under the file system's limit of links to one file


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Client:
    """One keep-alive connection."""

    def __init__(self, port, token=None):
        self.port, self.token = port, token
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)

    def call(self, method, path, body=None, headers=None):
        h = dict(headers or {})
        if self.token:
            h["authorization"] = f"Bearer {self.token}"
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            h["content-type"] = "application/json"
        for attempt in range(2):
            try:
                self.conn.request(method, path, body=body, headers=h)
                r = self.conn.getresponse()
                return r.status, r.read()
            except (http.client.HTTPException, ConnectionError):
                if attempt:
                    raise
                self.conn.close()
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)

    def timed(self, method, path, body=None, headers=None):
        t = time.perf_counter()
        status, data = self.call(method, path, body, headers)
        if status != 200:
            raise RuntimeError(f"{method} {path}: {status} {data[:200]!r}")
        return (time.perf_counter() - t) * 1000, data


class Server:
    def __init__(self, binary, data, log):
        self.binary, self.data, self.log = binary, data, log
        self.proc = None
        self.port = None

    def start(self):
        """Starts the program; returns the milliseconds until /api/health answers."""
        self.port = free_port()
        inbox = os.path.join(os.path.dirname(self.data), "inbox")
        os.makedirs(inbox, exist_ok=True)
        t = time.perf_counter()
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen([self.binary, "--data", self.data, "--import-dir", inbox,
                                          "--port", str(self.port)], stdout=log, stderr=log)
        deadline = t + 600
        while time.perf_counter() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server ended at start, see {self.log}")
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                c.request("GET", "/api/health")
                if c.getresponse().status == 200:
                    return (time.perf_counter() - t) * 1000
            except OSError:
                time.sleep(0.002)
        raise RuntimeError("the server did not answer")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=120)

    def peak_mb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) // 1024
        return 0


class Store:
    """Writes rows and small stored files the way the server would hold them."""

    def __init__(self, data):
        self.data = data
        self.db = sqlite3.connect(os.path.join(data, "zelvora.db"), timeout=60, isolation_level=None)
        self.db.execute("PRAGMA cache_size=-262144")
        self.sources = 0
        self.links = LINKS_PER_SOURCE
        self.counter = 0
        for sub in range(256):
            os.makedirs(os.path.join(data, "originals", f"{sub:02x}"), exist_ok=True)

    def source(self):
        if self.links >= LINKS_PER_SOURCE:
            self.sources += 1
            self.src = os.path.join(self.data, f"bench-source-{self.sources}")
            with open(self.src, "wb") as f:
                f.write(b"\xff\xd8 stored file \xff\xd9")
            self.links = 0
        self.links += 1
        return self.src

    def new_id(self):
        self.counter += 1
        return "%08x-%04x-7%03x-8%03x-%012x" % (0x01900000 + self.counter // 65536, self.counter % 65536, 0, 0,
                                               self.counter)

    def add_event(self, photos, title, created_at, faces_per_photo=0):
        event_id = self.new_id()
        slug = f"bench-{event_id[-12:]}"
        rows = []
        for i in range(photos):
            h = os.urandom(32).hex()
            rows.append((self.new_id(), event_id, h, f"IMG_{i:05d}.jpg", "jpg", 5_000_000, 2048, 1365,
                         created_at + i * 1000, "ready", "done", created_at + i * 1000))
        faces = [(self.new_id(), row[0], 0.1, 0.1, 0.2, 0.3, 0.9, os.urandom(2048))
                 for row in rows for _ in range(faces_per_photo)]
        self.db.execute("BEGIN IMMEDIATE")
        self.db.execute("INSERT INTO events(id, slug, title, upload_token, created_at) VALUES (?,?,?,?,?)",
                        (event_id, slug, title, uuid.uuid4().hex, created_at))
        self.db.executemany(
            "INSERT INTO photos(id, event_id, orig_hash, filename, ext, bytes, width, height, taken_at, status, "
            "face_status, created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)", rows)
        self.db.executemany(
            "INSERT INTO faces(id, photo_id, x1, y1, x2, y2, score, embedding) VALUES (?,?,?,?,?,?,?,?)", faces)
        self.db.execute("COMMIT")
        for row in rows:
            h = row[2]
            for path in (os.path.join(self.data, "originals", h[:2], h + ".jpg"),
                         os.path.join(self.data, "web", h + ".jpg"), os.path.join(self.data, "thumbs", h + ".jpg")):
                os.link(self.source(), path)
        return event_id, slug, [r[0] for r in rows]


def median_ms(fn, n):
    return statistics.median(fn() for _ in range(n))


def written_mb(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1]) / 1e6
    return 0.0


def sign_in(data, port):
    """The session token of the local administrator (local-admin.txt in the data folder), from the
    cookie of the sign-in reply of the server on `port`."""
    with open(os.path.join(data, "local-admin.txt")) as f:
        user, password = f.read().strip().split(" / ")
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("POST", "/api/auth/login", body=json.dumps({"username": user, "password": password}),
              headers={"content-type": "application/json"})
    r = c.getresponse()
    r.read()
    if r.status != 200:
        raise RuntimeError(f"sign-in: {r.status}")
    return (r.getheader("set-cookie") or "").split("=", 1)[1].split(";", 1)[0]


def removals_left(data):
    """Whether a deletion's files still wait to be unlinked: lines on the server's list of freed
    files, or, with an older server, a trash folder in the store."""
    for store in ("originals", "web", "thumbs"):
        with os.scandir(os.path.join(data, store)) as entries:
            if any(e.name.startswith(".zv-del-") for e in entries):
                return True
    con = sqlite3.connect(f"file:{os.path.join(data, 'zelvora.db')}?mode=ro", uri=True, timeout=10)
    try:
        return con.execute("SELECT COUNT(*) FROM store_removals").fetchone()[0] > 0
    except sqlite3.OperationalError:  # an older server has no such list
        return False
    finally:
        con.close()


def deletion_under_load(server, token, event_id, other_event_id, victims):
    """Flushes everything to the disk, then deletes the event while three clients send an edit of
    another event, an upload and the deletion of one of `victims` (photo ids) every 10 ms.
    Returns (deletion ms, requests answered during it, slowest of them ms, slowest photo deletion
    ms, failed among them, MB the server wrote until the files were unlinked, s until then)."""
    port = server.port
    os.sync()
    time.sleep(1)
    stop = threading.Event()
    seen = []
    lock = threading.Lock()
    payload = os.urandom(20000)
    boundary = "zvbench" + uuid.uuid4().hex
    victims = iter(victims)

    def client(kind):
        c = Client(port, token)
        i = 0
        while not stop.is_set():
            i += 1
            if kind == "edit":
                args = ("PATCH", f"/api/events/{other_event_id}", {"title": f"Edit {i}"}, None)
            elif kind == "delete":
                victim = next(victims, None)
                if victim is None:
                    return
                args = ("DELETE", f"/api/photos/{victim}", None, None)
            else:
                body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up{i}.jpg\"\r\n"
                        "Content-Type: image/jpeg\r\n\r\n").encode() + payload + str(i).encode() + \
                    f"\r\n--{boundary}--\r\n".encode()
                args = ("POST", f"/api/events/{other_event_id}/photos", body,
                        {"content-type": f"multipart/form-data; boundary={boundary}"})
            t0 = time.perf_counter()
            try:
                status, _ = c.call(*args)
            except Exception:  # noqa: BLE001 (a dropped connection counts as a failure)
                status = 0
            t1 = time.perf_counter()
            with lock:
                seen.append((kind, t0, t1, status))
            time.sleep(0.01)

    threads = [threading.Thread(target=client, args=(k,)) for k in ("edit", "upload", "delete")]
    for t in threads:
        t.start()
    time.sleep(0.3)
    w0 = written_mb(server.proc.pid)
    d0 = time.perf_counter()
    status, body = Client(port, token).call("DELETE", f"/api/events/{event_id}")
    d1 = time.perf_counter()
    stop.set()
    while removals_left(server.data) and time.perf_counter() < d1 + 600:
        time.sleep(0.02)
    unlinked_s = time.perf_counter() - d0
    written = written_mb(server.proc.pid) - w0
    for t in threads:
        t.join()
    if status != 200:
        raise RuntimeError(f"event deletion: {status} {body[:200]!r}")
    during = [(kind, (t1 - t0) * 1000, s) for kind, t0, t1, s in seen if t0 < d1 and t1 > d0]
    failed = sum(1 for _, _, s in during if s != 200)
    slowest = max((ms for _, ms, _ in during), default=0.0)
    slowest_deletion = max((ms for kind, ms, _ in during if kind == "delete"), default=0.0)
    return (d1 - d0) * 1000, len(during), slowest, slowest_deletion, failed, written, unlinked_s


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_size(binary, size, work, idle):
    data = os.path.join(work, "data")
    log = os.path.join(work, "server.log")
    server = Server(binary, data, log)
    # The server's own schema first.
    server.start()
    server.stop()

    t = time.perf_counter()
    store = Store(data)
    events = [store.add_event(EVENT_PHOTOS, f"Event {i}", 1_700_000_000_000 + i * 10_000_000,
                              FACES_PER_PHOTO if i == 0 else 0)
              for i in range(size // EVENT_PHOTOS)]
    build_s = time.perf_counter() - t

    starts = []
    for i in range(3):
        starts.append(server.start())
        server.stop()
    start_ms = statistics.median(starts)
    crashes = []
    for i in range(3):
        server.start()
        server.proc.send_signal(signal.SIGKILL)
        server.proc.wait(timeout=120)
        crashes.append(server.start())
        if i < 2:
            server.stop()
    crash_ms = statistics.median(crashes)
    port = server.port

    token = sign_in(data, port)
    admin = Client(port, token)
    _, created = admin.timed("POST", "/api/events", {"title": "Concurrent"})
    other_event = json.loads(created)["id"]
    time.sleep(2)  # what the start left to do in the background

    list_ms = median_ms(lambda: admin.timed("GET", "/api/events")[0], 20)

    def dashboard():
        ms, body = admin.timed("GET", "/api/events")
        for e in json.loads(body):
            ms += admin.timed("GET", f"/api/events/{e['id']}/photos?status=ready&limit=1")[0]
        return ms
    dash_ms = median_ms(dashboard, 5)

    guest = Client(port)
    slug = events[-1][1]
    page_ms = median_ms(lambda: guest.timed("GET", f"/api/g/{slug}/photos?limit=200&offset=1300")[0], 20)

    victims = iter(store.add_event(10, "Photo deletions", 1_650_000_000_000)[2])
    photo_ms = median_ms(lambda: admin.timed("DELETE", f"/api/photos/{next(victims)}")[0], 10)

    # Photos deleted one by one while the events go (far more than either deletion takes).
    victims = store.add_event(EVENT_PHOTOS, "Deleted meanwhile", 1_640_000_000_000)[2]
    deletions = [deletion_under_load(server, token, events[0][0], other_event, victims[:750])]
    big = store.add_event(BIG_EVENT_PHOTOS, "Big event", 1_600_000_000_000, FACES_PER_PHOTO)
    deletions.append(deletion_under_load(server, token, big[0], other_event, victims[750:]))
    peak = server.peak_mb()
    idle_ms = None
    if idle:
        time.sleep(5)  # the uploads of the deletions are done with
        before = cpu_seconds(server.proc.pid)
        time.sleep(idle)
        idle_ms = (cpu_seconds(server.proc.pid) - before) * 1000 * 60 / idle
    server.stop()
    store.db.close()
    return {"size": size, "build_s": build_s, "start": start_ms, "crash": crash_ms, "list": list_ms, "dash": dash_ms,
            "page": page_ms, "photo": photo_ms, "deletions": deletions, "peak": peak, "idle": idle_ms}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server_bin")
    ap.add_argument("--sizes", default="1500,30000,150000")
    ap.add_argument("--idle", type=int, default=0)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    print(f"server {args.server_bin}, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}", flush=True)
    rows = []
    for size in sizes:
        work = tempfile.mkdtemp(prefix="zv-library-bench-")
        try:
            r = run_size(args.server_bin, size, work, args.idle)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        rows.append(r)
        dels = "; ".join(f"{n}: {d:.0f} ms ({k} requests meanwhile, slowest {s:.0f} ms, slowest photo deletion "
                         f"{sd:.0f} ms, {f} failed; {w:.0f} MB written, files unlinked after {u:.1f} s)"
                         for n, (d, k, s, sd, f, w, u) in zip((EVENT_PHOTOS, BIG_EVENT_PHOTOS), r["deletions"]))
        print(f"{size:>7} photos (built in {r['build_s']:.1f} s): start {r['start']:.0f} ms, after a crash "
              f"{r['crash']:.0f} ms, list {r['list']:.1f} ms, "
              f"dashboard {r['dash']:.1f} ms, deep page {r['page']:.1f} ms, photo deletion {r['photo']:.1f} ms, "
              f"event deletion {dels}; peak {r['peak']} MB"
              + (f"; idle CPU {r['idle']:.0f} ms a minute" if r["idle"] is not None else ""), flush=True)
    print(f"load at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    sys.exit(main())
