"""Photo upload and photo delivery of the server, measured against a real server process.

1. Upload: 4 clients at once each send 20 MB photos, one per request, with the event's upload
   token; prints MB/s over loopback, the server's peak resident memory (VmHWM) and what is still
   resident 10 s after the burst.
2. Delivery: web copies fetched with wrk (64 connections) through /api/photos/{id}/file, and the
   same files served from disk by nginx in the same run; prints both rates and their ratio.

Run through scripts/bench_photos.sh, which builds the Release server first.
Usage: photos_bench.py SERVER_BIN [--uploads-per-client N] [--duration SECONDS]
ZV_ALLOCATOR=mimalloc|jemalloc runs the server on that allocator from Debian (LD_PRELOAD), to compare
it with the built-in glibc settings.
"""

import argparse
import hashlib
import http.client
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import uuid

MB = 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_http(port, path, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("GET", path)
            if c.getresponse().status < 500:
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing answers on port {port}")


def vm_value(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def multipart(name, content):
    boundary = "zvbench" + uuid.uuid4().hex
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
            "Content-Type: image/jpeg\r\n\r\n").encode()
    return head + content + f"\r\n--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


def bench_upload(port, event_id, token, clients, per_client, size):
    # Random bytes: the content is stored as it comes; the workers refuse it at once, so the
    # measurement is the upload path itself, not the decoding of the photos behind it.
    bodies = [[multipart(f"c{c}-{i}.jpg", os.urandom(size)) for i in range(per_client)] for c in range(clients)]
    errors = []

    def client(mine):
        for body, ctype in mine:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            conn.request("POST", f"/api/events/{event_id}/photos", body=body,
                         headers={"content-type": ctype, "authorization": f"Bearer {token}"})
            r = conn.getresponse()
            reply = r.read()
            if r.status != 200 or b'"uploaded":1' not in reply:
                errors.append((r.status, reply[:200]))

    threads = [threading.Thread(target=client, args=(b,)) for b in bodies]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise RuntimeError(f"upload failed: {errors[:3]}")
    total = sum(len(b) for mine in bodies for b, _ in mine)
    return total / MB / elapsed, elapsed, total


def wrk(url, script, duration, connections=64, threads=4):
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}s", "-s", script, url],
                         check=True, capture_output=True, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    transfer = re.search(r"Transfer/sec:\s+(\S+)", out).group(1)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if bad:
        raise RuntimeError(f"wrk saw {bad.group(1)} error responses from {url}")
    return rate, transfer


WRK_SCRIPT = """
local paths = {}
for line in io.lines("%s") do paths[#paths + 1] = line end
local i = math.random(#paths)
request = function()
  i = i %% #paths + 1
  return wrk.format("GET", paths[i])
end
"""

NGINX_CONF = """
worker_processes %d;
daemon off;
pid %s/nginx.pid;
error_log %s/nginx-error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { image/jpeg jpg; }
  server {
    listen 127.0.0.1:%d;
    root %s;
    location / { add_header cache-control "private, max-age=31536000, immutable"; }
  }
}
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server_bin")
    ap.add_argument("--uploads-per-client", type=int, default=6)
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--files", type=int, default=200)
    ap.add_argument("--file-kb", type=int, default=250)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="zv-photos-bench-")
    os.chmod(tmp, 0o755)  # nginx's workers run as another user when started by root
    data = os.path.join(tmp, "data")
    procs = []
    try:
        port = free_port()
        os.makedirs(os.path.join(tmp, "inbox"))
        env = dict(os.environ, WEB_DIST=os.path.join(tmp, "no-web"))
        preload = {"mimalloc": "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2",
                   "jemalloc": "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"}.get(os.environ.get("ZV_ALLOCATOR", ""))
        if preload:
            env["LD_PRELOAD"] = preload
        server = subprocess.Popen([args.server_bin, "--data", data, "--import-dir", os.path.join(tmp, "inbox"),
                                   "--port", str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        procs.append(server)
        wait_http(port, "/api/health")
        db = sqlite3.connect(os.path.join(data, "zelvora.db"), timeout=30, isolation_level=None)
        event_id, token = str(uuid.uuid4()), uuid.uuid4().hex + uuid.uuid4().hex
        db.execute("INSERT INTO events(id, slug, title, upload_token, created_at) VALUES (?, ?, 'bench', ?, ?)",
                   (event_id, "bench-" + event_id[:8], token, int(time.time() * 1000)))

        rss_before = vm_value(server.pid, "VmRSS")
        mbps, secs, total = bench_upload(port, event_id, token, 4, args.uploads_per_client, 20 * MB)
        peak = vm_value(server.pid, "VmHWM")
        print(f"upload: {total / MB:.0f} MB in 20 MB photos, 4 clients: {secs:.2f} s, {mbps:.0f} MB/s")
        print(f"server memory: {rss_before / MB:.0f} MB resident before, peak {peak / MB:.0f} MB")
        # Memory must go back once the burst is over; the workers are refusing the random photos
        # meanwhile, which is part of the burst.
        time.sleep(10)
        print(f"server memory 10 s after the upload burst: {vm_value(server.pid, 'VmRSS') / MB:.0f} MB resident "
              "(target < 100 MB)")

        # Web copies of ready photos, as the workers would leave them.
        web = os.path.join(data, "web")
        os.makedirs(web, exist_ok=True)
        paths_api, paths_nginx = [], []
        now = int(time.time() * 1000)
        db.execute("BEGIN")
        for i in range(args.files):
            content = os.urandom(args.file_kb * 1024 + i)
            h = hashlib.sha256(content).hexdigest()  # any 64 hex characters name the files here
            with open(os.path.join(web, h + ".jpg"), "wb") as f:
                f.write(content)
            pid = str(uuid.uuid4())
            db.execute("INSERT INTO photos(id, event_id, orig_hash, filename, ext, bytes, status, created_at) "
                       "VALUES (?, ?, ?, ?, 'jpg', ?, 'ready', ?)", (pid, event_id, h, f"w{i}.jpg", len(content), now))
            paths_api.append(f"/api/photos/{pid}/file")
            paths_nginx.append(f"/{h}.jpg")
        db.execute("COMMIT")
        for name, paths in (("api", paths_api), ("nginx", paths_nginx)):
            with open(os.path.join(tmp, name + ".paths"), "w") as f:
                f.write("\n".join(paths) + "\n")
            with open(os.path.join(tmp, name + ".lua"), "w") as f:
                f.write(WRK_SCRIPT % os.path.join(tmp, name + ".paths"))

        nport = free_port()
        with open(os.path.join(tmp, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF % (os.cpu_count() or 1, tmp, tmp, nport, web))
        nginx = subprocess.Popen(["nginx", "-c", os.path.join(tmp, "nginx.conf"), "-p", tmp],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(nginx)
        wait_http(nport, paths_nginx[0])

        # Warm both (page cache, connections), then measure one after the other.
        wrk(f"http://127.0.0.1:{port}", os.path.join(tmp, "api.lua"), 2)
        wrk(f"http://127.0.0.1:{nport}", os.path.join(tmp, "nginx.lua"), 2)
        ours, ours_t = wrk(f"http://127.0.0.1:{port}", os.path.join(tmp, "api.lua"), args.duration)
        theirs, theirs_t = wrk(f"http://127.0.0.1:{nport}", os.path.join(tmp, "nginx.lua"), args.duration)
        print(f"web copies of {args.file_kb} KiB, wrk 64 connections, {args.duration} s each:")
        print(f"  server: {ours:.0f} requests/s ({ours_t}/s)")
        print(f"  nginx:  {theirs:.0f} requests/s ({theirs_t}/s)")
        print(f"  ratio:  {ours / theirs:.2f} x nginx (target 0.70)")
        print(f"server memory after delivery: peak {vm_value(server.pid, 'VmHWM') / MB:.0f} MB")
        time.sleep(10)
        print(f"server memory 10 s after delivery: {vm_value(server.pid, 'VmRSS') / MB:.0f} MB resident")
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
