"""Many clients against a real server process held to a small connection cap: who gets answered?

Starts SERVER_BIN under a low open-file limit (so its connection cap is small: 112 at 256), then
runs --clients clients of one kind, each reconnecting at once whenever its connection ends:

  crowd     ordinary clients: a whole GET /api/health, read the answer, close, again
  bodies    POST /api/auth/login announcing a 60000-byte JSON body, then one byte every 3 s
  refused   POST /api/events/none/photos announcing 100 MB (refused at once), then one byte
            every 3 s

Meanwhile a probe asks GET /api/health on a new connection every 100 ms (2 s to answer). Prints
the share of the crowd's requests answered (crowd) and how many probe tries were answered.

Bounded: everything goes to 127.0.0.1, at most --clients connections at once, and the run ends
after --tries probes (about --tries / 10 seconds plus the start).
Usage: connection_cap_bench.py SERVER_BIN [--mode crowd|bodies|refused] [--nofile 256]
                               [--clients 400] [--tries 80]
"""

import argparse
import os
import resource
import selectors
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from slow_heads_bench import probe_during  # noqa: E402

OPENINGS = {
    "crowd": b"GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n",
    "bodies": b"POST /api/auth/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
              b"Content-Length: 60000\r\n\r\n{",
    "refused": b"POST /api/events/none/photos HTTP/1.1\r\nHost: localhost\r\n"
               b"Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 100000000\r\n\r\n--x",
}


def whole_answer(data):
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return False
    length = 0
    for line in data[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return len(data) >= end + 4 + length


class Clients(threading.Thread):
    """Keeps `count` clients of one kind connected, reconnecting each one whose connection ends."""

    def __init__(self, port, count, mode):
        super().__init__(daemon=True)
        self.port, self.count, self.mode = port, count, mode
        self.stop = threading.Event()
        self.sent = self.answered = self.reconnects = 0

    def open_one(self, sel):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        sel.register(s, selectors.EVENT_WRITE, {"state": "connecting", "got": b""})

    def run(self):
        sel = selectors.DefaultSelector()
        for _ in range(self.count):
            self.open_one(sel)
        last_drip = time.time()
        while not self.stop.is_set():
            for key, _ in sel.select(timeout=0.05):
                s, d = key.fileobj, key.data
                try:
                    if d["state"] == "connecting":
                        s.send(OPENINGS[self.mode])
                        self.sent += 1
                        d["state"] = "holding"
                        sel.modify(s, selectors.EVENT_READ, d)
                        continue
                    chunk = s.recv(4096)
                    if chunk:
                        d["got"] += chunk
                        # A whole answer to the crowd's request ends that client's turn.
                        if self.mode == "crowd" and whole_answer(d["got"]):
                            self.answered += d["got"].startswith(b"HTTP/1.1 200")
                        else:
                            continue
                except OSError:
                    pass
                sel.unregister(s)
                s.close()
                self.reconnects += 1
                self.open_one(sel)
            if self.mode != "crowd" and time.time() - last_drip >= 3:
                last_drip = time.time()
                for key in list(sel.get_map().values()):
                    if key.data["state"] == "holding":
                        try:
                            key.fileobj.send(b"a")
                        except OSError:
                            pass
        # Requests still under way when the run ends count neither way.
        for key in list(sel.get_map().values()):
            self.sent -= key.data["state"] == "holding"
            key.fileobj.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server_bin")
    ap.add_argument("--mode", choices=sorted(OPENINGS), default="crowd")
    ap.add_argument("--nofile", type=int, default=256)
    ap.add_argument("--clients", type=int, default=400)
    ap.add_argument("--tries", type=int, default=80)
    args = ap.parse_args()
    # The clients' own descriptors.
    resource.setrlimit(resource.RLIMIT_NOFILE, (args.clients + 256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    served, ok_before, clients = probe_during(args.server_bin, args.nofile, args.tries, "connection-cap-",
                                              lambda port: Clients(port, args.clients, args.mode))
    crowd = ""
    if args.mode == "crowd":
        crowd = (f"{clients.answered} of {clients.sent} crowd requests answered "
                 f"({100.0 * clients.answered / max(clients.sent, 1):.1f}%); ")
    print(f"open-file limit {args.nofile}, {args.clients} '{args.mode}' clients: {crowd}/api/health answered "
          f"{served} of {args.tries} (before {ok_before} of 5; {clients.reconnects} reconnects)")

if __name__ == "__main__":
    main()
