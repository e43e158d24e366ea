"""Crashes and a full disk against the real server: is every acknowledged photo still whole, and do
the store's books balance?

Runs SERVER_BIN (a Release or bench build) on a data folder of its own per scenario, with an import
folder (--import-dir), and kills it (SIGKILL) at random moments of the store's work. Every round
ends with a restart of the server and a full check. The photos are small real JPEGs made here
(1024 x 8 strips of random colour, about 5 KB, every one distinct: the copies the server makes of
them stay small too); their bytes are kept to compare the originals with.

Scenarios (--scenarios, all by default, in this order):
  deletion         an event's deletion killed at a random moment: event A of N photos, S of them also
                   in event B, five of A's x.jpg also sent to B as x.png (the same bytes), three of
                   A's sent again into A as .png (answered as duplicates); every third round the
                   deletion starts while the photos are still being processed. Its work counts as
                   done when the original and web copy of every content only A held are gone
  reupload         the same contents (S of them) uploaded into another event by three clients while
                   the deletion of an event of N photos runs; killed at a random moment in every
                   other round, else stopped cleanly once everything answered
  uploads          six clients upload at once, one photo a request, into three events; some contents
                   go to one event from two clients at once and to another event too (every other
                   one as .png), some of earlier rounds again; killed at a random moment
  imports          N photos dropped into the import folder (three of them also under .png); killed at
                   a random moment; a photo counts as acknowledged when its row was seen before the
                   kill (the database is read every 10 ms meanwhile)
  photo-deletions  DELETE /api/photos/{id} one after another through an event of N photos (S of
                   them also in another event, three also there as .png), killed at a random moment
  chaos            R rounds of all of the above at once, at random: one or two event deletions,
                   photo deletions, three upload clients (new photos, and contents of the events
                   being deleted sent into other events), photos dropped into the import folder; three
                   rounds in four end in a kill at a random moment, the others in a clean stop
  full-disk        a small ext4 made here (truncate, mkfs.ext4, mount -o loop: needs root, else
                   skipped with a message) holds the data folder: event A of N photos, S of them also
                   in event B; a filler file beside the data folder leaves ~60 KB free (second run:
                   nothing free); then DELETE /api/events/A. Answered 200: within 10 s every file of
                   A that B does not share must be gone (and the space back); answered with an
                   error: A's rows and files must still be together. Then a clean restart and a
                   crash (SIGKILL) with a restart, each with the full check.
A kill falls uniformly within a window that follows the length of the work it cuts (1.2 to 2 times
the median length of the last rounds whose work finished before their kill or that were not killed;
a guess until then).

The check after every round: the server restarted and settled (at most --settle seconds until no
photo is queued or processing, the table of pending removals `store_removals` is empty or absent,
no .zv-tmp-*/.zv-del-* entry is left, no dropped file waits for its import, and the store's listing
stays the same for a second), then, with the database read (read-only) while the server runs:
  checked           photos rows checked: each one's original compared byte for byte with the source
  lost              a photo acknowledged (an upload answered 200, an imported file whose row was seen
                    before the kill) and not deleted with an acknowledgement, that has no row, or any
                    row whose original is missing
  corrupted         an original whose bytes differ from its source (or a row of unknown content)
  queued            photos left `queued` or `processing`
  unnamed           files in the store that no photo names: originals/xx/<hash>.<ext> without a row of
                    that hash and that extension, web/<hash>.jpg and thumbs/<hash>.jpg without a row
                    of that hash, and every .zv-tmp-* or .zv-del-* entry in the data folder
  set aside         files in <data>/originals-without-photo/ (not lost and not unnamed; expected only
                    when a kill hit an upload between its file and its row)
  copies missing    `ready` photos without their web copy or thumbnail
A round's line tells what its check found; the table at the end counts each photo or file once,
however many checks found it again (a file that stays unnamed is one file), and "checked" adds up
the originals compared in every check.
Exit status 1 when any photo is lost, corrupted or left queued, any file unnamed, any copy missing,
any event whose deletion was acknowledged is still there, a full disk's deletion answered 200
without freeing its files, a restarted server did not settle, or a scenario could not run (the
server did not start, a set-up request failed). The server logs stay in the work folder then.

usage: scripts/check_store.sh [--quick] [options]   (builds the bench build's server, or takes ZV_SERVER_BIN)
       store_faults.py SERVER_BIN [--quick] [--scenarios deletion,reupload,uploads,imports,
                       photo-deletions,chaos,full-disk] [--rounds NAME=N,...] [--photos NAME=N,...]
                       [--shared NAME=N,...] [--seed N] [--settle SECONDS] [--work DIR] [--keep]
The full run (default): 36 killed deletions of 1,000 photos (300 shared), 24 rounds of 300 uploaded
again during a deletion of 2,000, 12 killed parallel uploads of 600, 10 killed imports of 400, 40
killed photo deletion loops through 250 photos, 18 rounds of chaos, the full disk with 1,400
photos (200 shared). --quick: 4, 3, 3, 2, 5 and 4 rounds of fewer photos, and the full disk with
700 photos (100 shared) (about 2-3 minutes on an idle machine).
"""

import argparse
import atexit
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import library_bench  # noqa: E402

SCENARIOS = ["deletion", "reupload", "uploads", "imports", "photo-deletions", "chaos", "full-disk"]
FULL = {"deletion": (36, 1000, 300), "reupload": (24, 2000, 300), "uploads": (12, 600, 100),
        "imports": (10, 400, 0), "photo-deletions": (40, 250, 50), "chaos": (18, 300, 60),
        "full-disk": (2, 1400, 200)}
QUICK = {"deletion": (4, 300, 100), "reupload": (3, 600, 150), "uploads": (3, 300, 60),
         "imports": (2, 200, 0), "photo-deletions": (5, 150, 30), "chaos": (4, 200, 40),
         "full-disk": (2, 700, 100)}
SET_ASIDE = "originals-without-photo"
STILL_WORKING = ("queued", "processing")


# ---------------------------------------------------------------------------------------------
# Photos: tiny baseline JPEGs (3 components, 8 x 8 blocks of random colour and texture), written
# with Huffman tables of fixed code lengths so that no table needs computing.

def _segment(marker, payload):
    return struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload


DC_SYMBOLS = list(range(12))
AC_SYMBOLS = [0x00] + [(run << 4) | size for run in range(16) for size in (1, 2)]
DC_BITS, AC_BITS = 4, 6  # fewer symbols than codes of that length: no code is all ones
DC_CODE = {s: format(i, f"0{DC_BITS}b") for i, s in enumerate(DC_SYMBOLS)}
AC_CODE = {s: format(i, f"0{AC_BITS}b") for i, s in enumerate(AC_SYMBOLS)}


def _dht(cls, symbols, length):
    bits = [0] * 16
    bits[length - 1] = len(symbols)
    return _segment(0xC4, bytes([cls << 4]) + bytes(bits) + bytes(symbols))


def _magnitude(v):
    size = abs(v).bit_length()
    return size, (format(v if v > 0 else v + (1 << size) - 1, f"0{size}b") if size else "")


def _ac_blocks(count=512):
    """Encoded AC parts of blocks (16 low frequencies of small random values), chosen from per block."""
    rng = random.Random(7)
    blocks = []
    for _ in range(count):
        out, run = [], 0
        for _ in range(16):
            v = rng.choice((-3, -2, -1, 0, 0, 0, 1, 2, 3))
            if v == 0:
                run += 1
                continue
            size, bits = _magnitude(v)
            out.append(AC_CODE[(run << 4) | size] + bits)
            run = 0
        out.append(AC_CODE[0])  # end of block
        blocks.append("".join(out))
    return blocks


AC_BLOCKS = _ac_blocks()
# A strip: the copies the server makes (fit into 2048 x 2048 and 480 x 480, enlarging what is
# smaller) are then 2048 x 16 and 480 x 4, a few KB each and quick to make, where a square photo's
# web copy would be 2048 x 2048.
PHOTO_WIDTH, PHOTO_HEIGHT = 1024, 8


def make_jpeg(tag, rng, width=PHOTO_WIDTH, height=PHOTO_HEIGHT):
    bits, prev = [], [0, 0, 0]
    for _ in range((width // 8) * (height // 8)):
        for comp in range(3):
            dc = rng.randint(-40, 40) if comp else rng.randint(-60, 60)
            s, b = _magnitude(dc - prev[comp])
            prev[comp] = dc
            bits.append(DC_CODE[s] + b)
            bits.append(AC_BLOCKS[rng.randrange(len(AC_BLOCKS))])
    stream = "".join(bits)
    stream += "1" * (-len(stream) % 8)
    data = int(stream, 2).to_bytes(len(stream) // 8, "big").replace(b"\xff", b"\xff\x00")
    sof = struct.pack(">BHHB", 8, height, width, 3) + b"".join(bytes([c, 0x11, 0]) for c in (1, 2, 3))
    sos = bytes([3]) + b"".join(bytes([c, 0x00]) for c in (1, 2, 3)) + bytes([0, 63, 0])
    return (b"\xff\xd8" + _segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
            + _segment(0xFE, tag.encode()) + _segment(0xDB, b"\x00" + bytes([16] * 64)) + _segment(0xC0, sof)
            + _dht(0, DC_SYMBOLS, DC_BITS) + _dht(1, AC_SYMBOLS, AC_BITS) + _segment(0xDA, sos) + data + b"\xff\xd9")


NAME_RE = re.compile(r"^c(\d{7})\.(jpg|jpeg|png|webp)$")


def photo_name(idx, ext="jpg"):
    """A photo's file name says which source it is: c<index>.<ext>, whatever event it is in."""
    return f"c{idx:07d}.{ext}"


class Sources:
    """The photos made for the run, each kept as a file to compare the stored originals with."""

    def __init__(self, folder, seed):
        self.folder, self.rng, self.count = folder, random.Random(seed), 0
        self.lock = threading.Lock()

    def path(self, idx):
        return os.path.join(self.folder, f"{idx // 1000:04d}", photo_name(idx))

    def new(self, n):
        with self.lock:
            first = self.count + 1
            self.count += n
        for idx in range(first, first + n):
            os.makedirs(os.path.dirname(self.path(idx)), exist_ok=True)
            with open(self.path(idx), "wb") as f:
                f.write(make_jpeg(f"store fault check photo {idx}", self.rng))
        return list(range(first, first + n))

    def read(self, idx):
        with open(self.path(idx), "rb") as f:
            return f.read()

    def known(self, idx):
        return 1 <= idx <= self.count


# ---------------------------------------------------------------------------------------------
# The server and its API.

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


NO_ANSWER = (OSError, http.client.HTTPException)


class Api:
    """Requests of the signed-in administrator, each on a connection of its own, never repeated:
    a request that gets no answer may or may not have taken effect."""

    def __init__(self, port, token):
        self.port, self.token = port, token

    def call(self, method, path, body=None, headers=None, timeout=300):
        h = dict(headers or {})
        h["authorization"] = f"Bearer {self.token}"
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            h["content-type"] = "application/json"
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()


def multipart(parts):
    boundary = "zvfaults" + uuid.uuid4().hex
    out = bytearray()
    for name, data in parts:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n").encode() + data + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return bytes(out), f"multipart/form-data; boundary={boundary}"


class StartFailed(RuntimeError):
    pass


class Server:
    """The program on one data folder and one import folder. The first start makes the import
    folder's event; later starts name it with --event, so that it stays the same event."""

    every = []  # killed when this script ends, whatever ends it

    def __init__(self, binary, data, inbox, log):
        self.binary, self.data, self.inbox, self.log = binary, data, inbox, log
        self.proc, self.port, self.import_event = None, None, None
        os.makedirs(inbox, exist_ok=True)
        Server.every.append(self)

    def start(self, timeout=120):
        for attempt in range(3):
            self.port = free_port()
            args = [self.binary, "--data", self.data, "--import-dir", self.inbox, "--port", str(self.port)]
            if self.import_event:
                args += ["--event", self.import_event]
            with open(self.log, "ab") as log:
                log.write(f"\n==== {time.strftime('%H:%M:%S')} start {' '.join(args)}\n".encode())
                log.flush()
                self.proc = subprocess.Popen(args, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
            t0 = time.perf_counter()
            while time.perf_counter() - t0 < timeout and self.proc.poll() is None:
                try:
                    c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                    c.request("GET", "/api/health")
                    if c.getresponse().status == 200:
                        c.close()
                        break
                except NO_ANSWER:
                    time.sleep(0.01)
            else:
                if self.proc.poll() is None:
                    self.kill()
                    raise StartFailed(f"the server did not answer within {timeout} s (log: {self.log})")
                continue  # ended at start: perhaps its port was taken meanwhile
            if not self.import_event:
                self.import_event = self._find_import_event()
            return time.perf_counter() - t0
        rc = self.proc.returncode
        how = f"killed by {signal.Signals(-rc).name}" if rc < 0 else f"status {rc}"
        raise StartFailed(f"the server ended at start three times, the last {how}: {tail(self.log) or 'no output'}")

    def _find_import_event(self):
        title = os.path.basename(self.inbox)
        for _ in range(200):
            with open_db(self.data) as db:
                row = db.execute("SELECT id FROM events WHERE title = ? ORDER BY created_at LIMIT 1",
                                 (title,)).fetchone()
            if row:
                return row[0]
            time.sleep(0.05)
        raise RuntimeError("the import folder's event did not appear")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        """A clean stop (SIGTERM); False when the server had to be killed after 60 s."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
            return True
        except subprocess.TimeoutExpired:
            self.kill()
            return False

    def running(self):
        return self.proc is not None and self.proc.poll() is None


def tail(path, lines=3):
    """The last lines the server wrote (without the lines this script writes between its runs)."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode(errors="replace")
    except OSError:
        return ""
    own = [ln for ln in text.splitlines() if ln.strip() and not ln.startswith("==== ")]
    return " | ".join(own[-lines:])


class open_db:
    """The server's database, read-only, beside the running server (WAL lets both read)."""

    def __init__(self, data):
        self.path = os.path.join(data, "zelvora.db")

    def __enter__(self):
        self.db = sqlite3.connect(f"file:{self.path}?mode=ro", uri=True, timeout=30)
        return self.db

    def __exit__(self, *exc):
        self.db.close()


def pending_removals(db):
    if not db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'store_removals'").fetchone():
        return 0
    return db.execute("SELECT COUNT(*) FROM store_removals").fetchone()[0]


# ---------------------------------------------------------------------------------------------
# What the server acknowledged.

ACKED, MAYBE = "acked", "maybe"


class Ledger:
    """Photos by (event, source index): ACKED ones must be there after any restart; MAYBE ones (a
    request under way when the server went, an upload or a deletion) may or may not be, and are
    settled by what the restarted server holds. Events whose deletion got no answer are settled the
    same way: whole or wholly gone."""

    def __init__(self):
        self.lock = threading.Lock()
        self.photos = {}
        self.events = {}  # event id -> ACKED (live) or MAYBE (its deletion got no answer)
        self.gone = set()  # events whose deletion was answered 200

    def event_made(self, ev):
        with self.lock:
            self.events[ev] = ACKED

    def sending(self, ev, idxs):
        with self.lock:
            for i in idxs:
                self.photos.setdefault((ev, i), MAYBE)

    def acked(self, ev, idxs):
        with self.lock:
            if ev in self.gone:
                return
            for i in idxs:
                self.photos[(ev, i)] = ACKED

    def deleting_photo(self, ev, idx):
        with self.lock:
            if (ev, idx) in self.photos:
                self.photos[(ev, idx)] = MAYBE

    def photo_deleted(self, ev, idx):
        with self.lock:
            self.photos.pop((ev, idx), None)

    def deleting_event(self, ev):
        with self.lock:
            self.events[ev] = MAYBE

    def event_deleted(self, ev):
        with self.lock:
            self._drop_event(ev)

    def _drop_event(self, ev):
        self.gone.add(ev)
        self.events.pop(ev, None)
        for key in [k for k in self.photos if k[0] == ev]:
            del self.photos[key]

    def live_events(self):
        with self.lock:
            return [ev for ev, s in self.events.items() if s == ACKED]

    def of_event(self, ev):
        with self.lock:
            return [i for (e, i), s in self.photos.items() if e == ev and s == ACKED]

    def contents(self):
        with self.lock:
            return {i for (_, i), s in self.photos.items() if s == ACKED}

    def holds(self, ev, idx):
        with self.lock:
            return (ev, idx) in self.photos

    def resolve(self, keys_in_db, events_in_db):
        """Settles every MAYBE by what the restarted server holds; returns the acknowledged photos
        that are missing (then forgotten, so that each counts once) and the events that are back
        although their deletion was acknowledged."""
        with self.lock:
            for ev, s in list(self.events.items()):
                if s == MAYBE:
                    if ev in events_in_db:
                        self.events[ev] = ACKED
                    else:
                        self._drop_event(ev)
            lost = []
            for key, s in list(self.photos.items()):
                if key in keys_in_db:
                    self.photos[key] = ACKED
                elif s == MAYBE:
                    del self.photos[key]
                else:
                    lost.append(key)
                    del self.photos[key]
            revived = sorted(self.gone & events_in_db)
            for key in keys_in_db:
                # Photos nobody acknowledged yet: imports that finished after the restart.
                if key[0] not in self.gone and key not in self.photos:
                    self.photos[key] = ACKED
                    self.events.setdefault(key[0], ACKED)
            return lost, revived


# ---------------------------------------------------------------------------------------------
# The store as it lies on the disk.

LEFTOVER_PREFIXES = (".zv-tmp-", ".zv-del-")  # a temporary file or folder, a deletion's trash
HASH_NAME = re.compile(r"^([0-9a-f]{64})\.(jpg|png|webp)$")
COPY_NAME = re.compile(r"^([0-9a-f]{64})\.jpg$")


def _everything(path):
    """Every file below path (path itself when it is a file or an empty folder)."""
    if not os.path.isdir(path) or os.path.islink(path):
        return [path]
    found = []
    for root, dirs, files in os.walk(path):
        found += [os.path.join(root, f) for f in files]
        found += [os.path.join(root, d) for d in dirs if not os.listdir(os.path.join(root, d))]
    return found or [path]


def _scan(path):
    try:
        return list(os.scandir(path))
    except FileNotFoundError:
        return []


class Listing:
    def __init__(self, data):
        self.originals, self.web, self.thumbs = set(), set(), set()
        self.strays = []  # paths: .zv-tmp-*/.zv-del-* entries and anything else the store does not name so
        for folder in (data, os.path.join(data, "models")):
            for e in _scan(folder):
                if e.name.startswith(LEFTOVER_PREFIXES):
                    self.strays += _everything(e.path)
        for e in _scan(os.path.join(data, "originals")):
            if not (e.is_dir(follow_symlinks=False) and re.fullmatch(r"[0-9a-f]{2}", e.name)):
                self.strays += _everything(e.path)
                continue
            for f in _scan(e.path):
                m = HASH_NAME.match(f.name)
                if m and f.is_file(follow_symlinks=False) and m.group(1)[:2] == e.name:
                    self.originals.add((m.group(1), m.group(2)))
                else:
                    self.strays += _everything(f.path)
        for folder, found in (("web", self.web), ("thumbs", self.thumbs)):
            for f in _scan(os.path.join(data, folder)):
                m = COPY_NAME.match(f.name)
                if m and f.is_file(follow_symlinks=False):
                    found.add(m.group(1))
                else:
                    self.strays += _everything(f.path)
        aside = os.path.join(data, SET_ASIDE)
        self.set_aside = set(_everything(aside)) - {aside} if os.path.isdir(aside) else set()

    def temporaries(self):
        return [p for p in self.strays if any(f"/{prefix}" in p for prefix in LEFTOVER_PREFIXES)]

    def signature(self):
        return (len(self.originals), len(self.web), len(self.thumbs), len(self.strays), len(self.set_aside))


# ---------------------------------------------------------------------------------------------
# One scenario's data folder, ledger, server and figures.

class Window:
    """Where a kill falls: uniformly in [0, width) after the work began. The width starts at a
    guess and follows the work's length, `factor` times the median of the last lengths measured
    (a round whose work finished before its kill, or was not killed)."""

    def __init__(self, width, factor):
        self.width, self.factor, self.seen = width, factor, []

    def draw(self, rng):
        return rng.uniform(0, self.width)

    def learn(self, seconds):
        self.seen.append(seconds)
        self.width = max(0.02, self.factor * statistics.median(self.seen[-5:]))


class Tally:
    COLUMNS = ("rounds", "checked", "lost", "corrupted", "queued", "unnamed", "set_aside", "copies_missing")

    def __init__(self, name):
        self.name = name
        for c in self.COLUMNS:
            setattr(self, c, 0)
        # What the checks found, each file or photo once however many checks found it again.
        self.seen = {c: set() for c in ("lost", "corrupted", "queued", "unnamed", "set_aside", "copies_missing")}
        self.faults = []  # other faults, as text
        self.notes = []
        self.skipped = None
        self.error = None

    def failed(self):
        return bool(self.error or self.lost or self.corrupted or self.queued or self.unnamed or self.copies_missing
                    or self.faults)


class Scenario:
    def __init__(self, name, binary, work, sources, params, rng, settle_limit, folder=None):
        self.name, self.sources, self.rng, self.settle_limit = name, sources, rng, settle_limit
        self.rounds, self.photos, self.shared = params
        self.dir = os.path.join(work, name)
        data = os.path.join(folder or self.dir, "data")
        os.makedirs(os.path.dirname(data), exist_ok=True)
        os.makedirs(os.path.join(work, "logs"), exist_ok=True)
        self.server = Server(binary, data, os.path.join(self.dir, "inbox"), os.path.join(work, "logs", f"{name}.log"))
        self.data = data
        self.ledger = Ledger()
        self.tally = Tally(name)
        self.token = None

    # --- the server
    def begin(self):
        self.server.start()
        self.sign_in()
        self.ledger.event_made(self.server.import_event)

    def sign_in(self):
        self.token = library_bench.sign_in(self.data, self.server.port)

    def api(self):
        return Api(self.server.port, self.token)

    def restart(self, kill):
        if self.server.running():
            if kill:
                self.server.kill()
            elif not self.server.stop():
                self.tally.faults.append("a clean stop took over 60 s: killed")
        self.server.start()
        status, _ = self.api().call("GET", "/api/events")
        if status == 401:
            self.sign_in()

    def end(self):
        if self.server.running():
            self.server.stop()

    # --- requests
    def create_event(self, title):
        status, body = self.api().call("POST", "/api/events", {"title": title})
        if status != 200:
            raise RuntimeError(f"creating an event: {status} {body[:200]!r}")
        ev = json.loads(body)["id"]
        self.ledger.event_made(ev)
        return ev

    def upload(self, ev, items, per_request=50, strict=True, api=None, stop=None):
        """Uploads (source index, extension) pairs; a 200 acknowledges every part of its request
        (inserted, or a duplicate of what the event already holds). Returns False when a request
        got no answer (the server went) or, unless strict, another status."""
        api = api or self.api()
        for at in range(0, len(items), per_request):
            if stop is not None and stop.is_set():
                return False
            chunk = items[at:at + per_request]
            idxs = [i for i, _ in chunk]
            self.ledger.sending(ev, idxs)
            body, ctype = multipart([(photo_name(i, ext), self.sources.read(i)) for i, ext in chunk])
            try:
                status, reply = api.call("POST", f"/api/events/{ev}/photos", body, {"content-type": ctype})
            except NO_ANSWER:
                return False
            if status == 200:
                self.ledger.acked(ev, idxs)
            elif strict:
                raise RuntimeError(f"upload into {ev}: {status} {reply[:200]!r}")
            else:
                return False
        return True

    def delete_event(self, ev, api=None):
        """Returns (status or None, seconds)."""
        self.ledger.deleting_event(ev)
        t0 = time.perf_counter()
        try:
            status, _ = (api or self.api()).call("DELETE", f"/api/events/{ev}")
        except NO_ANSWER:
            status = None
        if status == 200:
            self.ledger.event_deleted(ev)
        return status, time.perf_counter() - t0

    def delete_photos(self, ev, idxs, stop=None):
        """DELETE /api/photos/{id} one after another; returns (sent, answered 200)."""
        ids = self.photo_ids(ev)
        api = self.api()
        sent = done = 0
        for idx in idxs:
            if stop is not None and stop.is_set():
                break
            pid = ids.get(idx)
            if pid is None:
                continue
            self.ledger.deleting_photo(ev, idx)
            sent += 1
            try:
                status, _ = api.call("DELETE", f"/api/photos/{pid}")
            except NO_ANSWER:
                break
            if status == 200:
                self.ledger.photo_deleted(ev, idx)
                done += 1
            elif status != 404:
                break
        return sent, done

    def photo_ids(self, ev):
        with open_db(self.data) as db:
            rows = db.execute("SELECT id, filename FROM photos WHERE event_id = ?", (ev,)).fetchall()
        ids = {}
        for pid, filename in rows:
            m = NAME_RE.match(filename)
            if m:
                ids[int(m.group(1))] = pid
        return ids

    def stored_paths(self, ev, idxs):
        """The original and the web copy of these photos of an event."""
        want = set(idxs)
        with open_db(self.data) as db:
            rows = db.execute("SELECT filename, orig_hash, ext FROM photos WHERE event_id = ?", (ev,)).fetchall()
        paths = []
        for filename, h, ext in rows:
            m = NAME_RE.match(filename)
            if m and int(m.group(1)) in want:
                paths += [os.path.join(self.data, "originals", h[:2], f"{h}.{ext}"),
                          os.path.join(self.data, "web", f"{h}.jpg")]
        return paths

    def wait_processed(self, timeout=300):
        deadline = time.perf_counter() + timeout
        while True:
            with open_db(self.data) as db:
                n = db.execute("SELECT COUNT(*) FROM photos WHERE status IN ('queued','processing')").fetchone()[0]
            if n == 0:
                return
            if time.perf_counter() > deadline:
                raise RuntimeError(f"{n} photos still queued or processing after {timeout} s")
            time.sleep(0.05)

    def drop_into_inbox(self, folder, items):
        """Puts source files into the import folder, each under a hidden name first and renamed into
        place (the importer skips hidden names), so that no scan reads a file half written."""
        target = os.path.join(self.server.inbox, folder)
        os.makedirs(target, exist_ok=True)
        self.ledger.sending(self.server.import_event, [i for i, _ in items])
        for i, ext in items:
            final = os.path.join(target, photo_name(i, ext))
            with open(os.path.join(target, "." + photo_name(i, ext)), "wb") as f:
                f.write(self.sources.read(i))
            os.rename(os.path.join(target, "." + photo_name(i, ext)), final)

    def inbox_waiting(self, db):
        """Files of the import folder whose content its event does not hold yet."""
        want = set()
        for root, _, files in os.walk(self.server.inbox):
            for f in files:
                m = NAME_RE.match(f)
                if m:
                    want.add(int(m.group(1)))
        if not want:
            return 0
        have = {int(m.group(1)) for (fn,) in db.execute("SELECT filename FROM photos WHERE event_id = ?",
                                                         (self.server.import_event,))
                if (m := NAME_RE.match(fn))}
        return len(want - have)

    # --- the check
    def settle(self):
        """Waits until the restarted server has done its start-up work (see the header)."""
        t0 = time.perf_counter()
        last, quiet_since = None, None
        while True:
            with open_db(self.data) as db:
                busy = db.execute("SELECT COUNT(*) FROM photos WHERE status IN ('queued','processing')").fetchone()[0]
                removals = pending_removals(db)
                waiting = self.inbox_waiting(db)
            listing = Listing(self.data)
            now = time.perf_counter()
            quiet = not busy and not removals and not waiting and not listing.temporaries()
            sig = (listing.signature(), busy, removals, waiting)
            if quiet and sig == last:
                if now - quiet_since >= 1.0:
                    return now - t0, None
            else:
                quiet_since = now
            last = sig
            if now - t0 > self.settle_limit:
                return now - t0, (f"not settled after {self.settle_limit:.0f} s: {busy} photos queued or processing, "
                                  f"{removals} pending removals, {waiting} dropped files not imported, "
                                  f"{len(listing.temporaries())} temporary or trash entries")
            time.sleep(0.25)

    def check(self, what):
        settle_s, unsettled = self.settle()
        with open_db(self.data) as db:
            rows = db.execute("SELECT id, event_id, orig_hash, ext, filename, status FROM photos").fetchall()
            events = {r[0] for r in db.execute("SELECT id FROM events")}
        listing = Listing(self.data)
        t = self.tally
        checked, examples = 0, []

        keys = set()
        named_originals, named_hashes = set(), set()
        faults = {c: set() for c in t.seen}
        for pid, ev, h, ext, filename, status in rows:
            named_originals.add((h, ext))
            named_hashes.add(h)
            m = NAME_RE.match(filename)
            idx = int(m.group(1)) if m else None
            if idx is not None:
                keys.add((ev, idx))
            if status in STILL_WORKING:
                faults["queued"].add(pid)
            if status == "ready" and (h not in listing.web or h not in listing.thumbs):
                faults["copies_missing"].add(pid)
                examples.append(f"ready photo {pid} ({filename}) without its copies")
            checked += 1
            if (h, ext) not in listing.originals:
                faults["lost"].add(pid)
                examples.append(f"photo {pid} ({filename}, event {ev}) has no original {h}.{ext}")
                continue
            with open(os.path.join(self.data, "originals", h[:2], f"{h}.{ext}"), "rb") as f:
                stored = f.read()
            if idx is None or not self.sources.known(idx) or stored != self.sources.read(idx):
                faults["corrupted"].add(pid)
                examples.append(f"photo {pid} ({filename}): original {h}.{ext} differs from its source")

        lost, revived = self.ledger.resolve(keys, events)
        faults["lost"] |= {f"{ev}/{photo_name(i)}" for ev, i in lost}
        examples += [f"acknowledged photo {photo_name(i)} of event {ev} has no row" for ev, i in lost[:5]]
        for ev in revived:
            t.faults.append(f"event {ev} is there although its deletion was answered 200")

        unnamed_orig = sorted(f"originals/{h[:2]}/{h}.{e}" for h, e in listing.originals - named_originals)
        unnamed_web = sorted(f"web/{h}.jpg" for h in listing.web - named_hashes)
        unnamed_thumbs = sorted(f"thumbs/{h}.jpg" for h in listing.thumbs - named_hashes)
        strays = sorted(os.path.relpath(p, self.data) for p in listing.strays)
        unnamed = unnamed_orig + unnamed_web + unnamed_thumbs + strays
        faults["unnamed"] = {os.path.join(self.data, p) for p in unnamed}
        faults["set_aside"] = set(listing.set_aside)
        new = {c: faults[c] - t.seen[c] for c in faults}

        t.rounds += 1
        t.checked += checked
        for c in faults:
            t.seen[c] |= faults[c]
            setattr(t, c, len(t.seen[c]))
        if unsettled:
            t.faults.append(f"{what}: {unsettled}")
        n = {c: len(v) for c, v in faults.items()}
        parts = [f"{checked:,} checked", f"{n['lost']} lost", f"{n['corrupted']} corrupted", f"{n['queued']} queued"]
        text = f"{n['unnamed']} unnamed"
        if unnamed:
            kinds = [(len(unnamed_orig), "originals"), (len(unnamed_web) + len(unnamed_thumbs), "copies"),
                     (len(strays), "temporaries/trash/other")]
            text += " (" + ", ".join(f"{k} {kind}" for k, kind in kinds if k)
            text += f"; {len(new['unnamed'])} new)" if len(new["unnamed"]) != len(unnamed) else ")"
        parts += [text, f"{len(new['set_aside'])} set aside"]
        if n["copies_missing"]:
            parts.append(f"{n['copies_missing']} copies missing")
        print(f"  {self.name} {t.rounds}: {what}; {', '.join(parts)} [settled {settle_s:.1f} s]", flush=True)
        fresh = [p for p in unnamed if os.path.join(self.data, p) in new["unnamed"]]
        for line in examples[:3] + fresh[:3]:
            print(f"      {line}", flush=True)
        if unsettled:
            print(f"      {unsettled}", flush=True)

    def run_killed(self, workers, delay, kill=True):
        """Starts the workers (functions) in threads; kills the server `delay` seconds later (or,
        when not `kill`, waits for them and stops it cleanly). Returns (the seconds the workers
        took when they all finished before the kill, else None; whether the server was killed)."""
        threads = [threading.Thread(target=w, daemon=True) for w in workers]
        t0 = time.perf_counter()
        for th in threads:
            th.start()
        if kill:
            deadline = t0 + delay
            while time.perf_counter() < deadline and any(th.is_alive() for th in threads):
                time.sleep(0.001)
            done = None if any(th.is_alive() for th in threads) else time.perf_counter() - t0
            time.sleep(max(0.0, deadline - time.perf_counter()))
            self.server.kill()
        for th in threads:
            th.join()
        if not kill:
            done = time.perf_counter() - t0
            if not self.server.stop():
                self.tally.faults.append("a clean stop took over 60 s: killed")
        return done, kill


# ---------------------------------------------------------------------------------------------
# The scenarios.

def scenario_deletion(s):
    s.begin()
    win = Window(0.5, 1.5)
    phases = {"before the answer": 0, "before the files were gone": 0, "after the files were gone": 0}
    for r in range(s.rounds):
        a, b = s.create_event(f"A {r}"), s.create_event(f"B {r}")
        cs = s.sources.new(s.photos)
        pairs = cs[s.shared:s.shared + 5]
        s.upload(a, [(i, "jpg") for i in cs])
        s.upload(a, [(i, "png") for i in cs[-3:]])  # the same bytes again under another extension
        s.upload(b, [(i, "jpg") for i in cs[:s.shared]] + [(i, "png") for i in pairs])
        processing = r % 3 == 2
        if not processing:
            s.wait_processed()
        # The deletion's work ends when the original and web copy of every content only A held are
        # gone: the window of the kills follows that.
        freed = s.stored_paths(a, cs[s.shared + 5:])
        answer, gone = [], []

        def deletion():
            t0 = time.perf_counter()
            answer.append(s.delete_event(a))
            while answer[0][0] == 200 and s.server.running() and time.perf_counter() - t0 < 30:
                if not any(os.path.exists(p) for p in freed):
                    gone.append(time.perf_counter() - t0)
                    return
                time.sleep(0.002)

        delay = win.draw(s.rng)
        s.run_killed([deletion], delay)
        status, seconds = answer[0]
        if gone and gone[0] < delay:
            win.learn(gone[0])
            phase = "after the files were gone"
        else:
            phase = "before the files were gone" if status == 200 else "before the answer"
        phases[phase] += 1
        when = f"answered {seconds * 1000:.0f} ms, {phase}" if status == 200 else phase
        s.restart(kill=False)
        s.check(f"{'while processing, ' if processing else ''}killed {delay:.3f} s after the request ({when})")
    s.tally.notes.append("kills " + ", ".join(f"{n} {k}" for k, n in phases.items()))


def scenario_reupload(s):
    s.begin()
    win = Window(0.6, 2.0)
    for r in range(s.rounds):
        a, c = s.create_event(f"Deleted {r}"), s.create_event(f"Again {r}")
        cs = s.sources.new(s.photos)
        s.upload(a, [(i, "jpg") for i in cs], per_request=100)
        s.wait_processed()
        again = s.rng.sample(cs, s.shared)
        rng = random.Random(s.rng.random())
        answer = []

        def deletion():
            time.sleep(rng.uniform(0, 0.05))
            answer.append(s.delete_event(a))

        def uploader(items):
            api = s.api()
            at = 0
            while at < len(items):
                n = rng.randint(1, 4)
                if not s.upload(c, [(i, "jpg") for i in items[at:at + n]], strict=False, api=api):
                    return
                at += n

        kill = r % 2 == 0
        delay = win.draw(s.rng)
        done, _ = s.run_killed([deletion] + [lambda k=k: uploader(again[k::3]) for k in range(3)], delay, kill)
        if done is not None:
            win.learn(done)
        what = f"killed {delay:.3f} s after the start" if kill else "stopped cleanly"
        if not kill and (not answer or answer[0][0] != 200):
            s.tally.faults.append(f"round {r}: the deletion answered {answer[0][0] if answer else None}")
        state = f"deletion {'answered ' + str(answer[0][0]) if answer and answer[0][0] else 'unanswered'}"
        s.restart(kill=False)
        s.check(f"{what} ({state}, {len(s.ledger.of_event(c))} of {len(again)} uploaded again acknowledged)")


def scenario_uploads(s):
    s.begin()
    events = [s.create_event(f"Uploads {k}") for k in range(3)]
    win = Window(3.0, 1.2)
    clients = 6
    for r in range(s.rounds):
        cs = s.sources.new(s.photos)
        shared = s.rng.sample(cs, s.shared)
        plans = [[(events[k % 3], i, "jpg") for i in cs[k::clients]] for k in range(clients)]
        for n, i in enumerate(shared):
            k = n % clients
            # Into the same event by another client at once, and into the next event (every other
            # one as the same bytes under another extension).
            plans[(k + 3) % clients].append((events[k % 3], i, "jpeg"))
            plans[(k + 1) % clients].append((events[(k + 1) % 3], i, "png" if n % 2 else "jpg"))
        new = set(cs)
        older = sorted(i for i in s.ledger.contents() if i not in new)
        for i in s.rng.sample(older, min(len(older), 30)):
            ev = s.rng.choice(events)
            if not s.ledger.holds(ev, i):
                plans[s.rng.randrange(clients)].append((ev, i, "jpg"))
        for p in plans:
            s.rng.shuffle(p)

        def client(plan):
            api = s.api()
            for ev, i, ext in plan:
                if not s.upload(ev, [(i, ext)], strict=False, api=api):
                    return

        delay = win.draw(s.rng)
        done, _ = s.run_killed([lambda p=p: client(p) for p in plans], delay)
        if done is not None:
            win.learn(done)
        s.restart(kill=False)
        s.check(f"killed {delay:.3f} s after the start ({'after' if done else 'before'} the last answer)")


def scenario_imports(s):
    s.begin()
    win = Window(2.0, 1.2)
    ev = s.server.import_event
    for r in range(s.rounds):
        cs = s.sources.new(s.photos)
        items = [(i, "jpg") for i in cs] + [(i, "png") for i in cs[:3]]
        stop = threading.Event()
        seen = {"n": 0, "all_at": None}

        def watch(t0):
            # Rows seen before the kill are committed: those photos are acknowledged.
            want = set(cs)
            while not stop.is_set():
                try:
                    with open_db(s.data) as db:
                        names = [fn for (fn,) in db.execute("SELECT filename FROM photos WHERE event_id = ?", (ev,))]
                except sqlite3.Error:
                    time.sleep(0.01)
                    continue
                have = {int(m.group(1)) for fn in names if (m := NAME_RE.match(fn))} & want
                s.ledger.acked(ev, have)
                seen["n"] = len(have)
                if len(have) == len(want) and seen["all_at"] is None:
                    seen["all_at"] = time.perf_counter() - t0
                time.sleep(0.01)

        t0 = time.perf_counter()
        watcher = threading.Thread(target=watch, args=(t0,), daemon=True)
        watcher.start()
        s.drop_into_inbox(f"round-{r}", items)
        delay = win.draw(s.rng)
        time.sleep(max(0.0, t0 + delay - time.perf_counter()))
        s.server.kill()
        stop.set()
        watcher.join()
        if seen["all_at"] is not None:
            win.learn(seen["all_at"])
        s.restart(kill=False)
        s.check(f"killed {delay:.3f} s after the drop, {seen['n']} of {len(cs)} rows seen before")


def scenario_photo_deletions(s):
    s.begin()
    other = s.create_event("Kept")
    win = Window(1.0, 1.2)
    for r in range(s.rounds):
        ev = s.create_event(f"Photos {r}")
        cs = s.sources.new(s.photos)
        s.upload(ev, [(i, "jpg") for i in cs])
        s.upload(other, [(i, "jpg") for i in cs[:s.shared]] + [(i, "png") for i in cs[s.shared:s.shared + 3]])
        s.wait_processed()
        order = cs[:]
        s.rng.shuffle(order)
        result = []
        delay = win.draw(s.rng)
        done, _ = s.run_killed([lambda: result.append(s.delete_photos(ev, order))], delay)
        if done is not None:
            win.learn(done)
        sent, answered = result[0]
        s.restart(kill=False)
        s.check(f"killed {delay:.3f} s after the first request, {answered} deletions answered")


def scenario_chaos(s):
    s.begin()
    win = Window(1.0, 1.5)
    counts = {"event deletions": 0, "answered": 0, "photo deletions": 0, "kills": 0, "clean stops": 0}
    made = 0
    for r in range(s.rounds):
        live = [e for e in s.ledger.live_events() if e != s.server.import_event]
        while len(live) < 4:
            made += 1
            ev = s.create_event(f"Chaos {made}")
            held = list(s.ledger.contents())
            items = [(i, "jpg") for i in s.sources.new(s.photos)]
            items += [(i, "jpg") for i in s.rng.sample(held, min(len(held), s.shared))]
            s.upload(ev, items)
            live.append(ev)
        if s.rng.random() < 0.5:
            s.wait_processed()
        doomed = s.rng.sample(live, s.rng.choice((1, 1, 2)))
        pd_event = s.rng.choice(live)
        victims = s.ledger.of_event(pd_event)
        s.rng.shuffle(victims)
        victims = victims[:100]
        new_event = s.create_event(f"Chaos new {r}")
        fresh = [(new_event, i) for i in s.sources.new(s.photos // 2)]
        again, planned = [], set()
        for ev in doomed:
            held = s.ledger.of_event(ev)
            for i in s.rng.sample(held, min(40, len(held))):
                target = s.rng.choice([e for e in live + [new_event] if e != ev])
                if not s.ledger.holds(target, i) and (target, i) not in planned:
                    planned.add((target, i))
                    # A quarter as the same bytes under another extension.
                    again.append((target, i, "png" if s.rng.random() < 0.25 else "jpg"))
        fresh = [(ev, i, "jpg") for ev, i in fresh]
        plans = [fresh[0::2], fresh[1::2] + again[1::2], again[0::2]]
        for p in plans:
            s.rng.shuffle(p)
        drop = [(i, "jpg") for i in s.sources.new(40)]
        rng = random.Random(s.rng.random())
        answers = []
        deletions = []

        def event_deletion(ev):
            time.sleep(rng.uniform(0, 0.3))
            answers.append(s.delete_event(ev))

        def photo_deletions():
            time.sleep(rng.uniform(0, 0.2))
            deletions.append(s.delete_photos(pd_event, victims))

        def uploads(plan):
            api = s.api()
            at = 0
            while at < len(plan):
                n = rng.randint(1, 8)
                chunk = plan[at:at + n]
                at += n
                for ev in {e for e, _, _ in chunk}:
                    if not s.upload(ev, [(i, ext) for e, i, ext in chunk if e == ev], strict=False, api=api):
                        return

        kill = s.rng.random() < 0.75
        delay = win.draw(s.rng)
        workers = [lambda ev=ev: event_deletion(ev) for ev in doomed] + [photo_deletions]
        workers += [lambda p=p: uploads(p) for p in plans] + [lambda: s.drop_into_inbox(f"chaos-{r}", drop)]
        done, _ = s.run_killed(workers, delay, kill)
        if done is not None:
            win.learn(done)
        counts["event deletions"] += len(doomed)
        counts["answered"] += sum(1 for st, _ in answers if st == 200)
        counts["photo deletions"] += sum(sent for sent, _ in deletions)
        counts["kills" if kill else "clean stops"] += 1
        s.restart(kill=False)
        what = f"killed {delay:.3f} s after the start" if kill else "stopped cleanly"
        s.check(f"{what}; {len(doomed)} event deletion(s), {sum(d for _, d in deletions)} photo deletions answered")
    s.tally.notes.append(f"{counts['event deletions']} event deletions ({counts['answered']} answered 200), "
                         f"{counts['photo deletions']} photo deletions sent, {counts['kills']} kills, "
                         f"{counts['clean stops']} clean stops")


def statvfs_free_kb(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize // 1024


def fill(path, leave_bytes):
    """Writes a filler file until the file system refuses, then gives back `leave_bytes`."""
    chunk = b"\0" * (1 << 20)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        for size in (1 << 20, 1 << 16, 1 << 12, 1 << 10, 1):
            while True:
                try:
                    if os.write(fd, chunk[:size]) < size:
                        break
                except OSError:
                    break
        try:
            os.fsync(fd)
        except OSError:
            pass
    finally:
        os.close(fd)
    if leave_bytes:
        os.truncate(path, max(0, os.path.getsize(path) - leave_bytes))
    os.sync()


def full_disk_run(binary, work, sources, params, rng, settle_limit, run, leave, tally):
    mnt = os.path.join(work, "full-disk", f"mnt-{run}")
    image = os.path.join(work, "full-disk", f"fs-{run}.img")
    os.makedirs(mnt, exist_ok=True)
    photos, shared = params[1], params[2]
    size_mb = photos * 24 // 1024 + 24  # a photo and its copies take about 22 KB
    subprocess.run(["truncate", "-s", f"{size_mb}M", image], check=True)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0", "-N", str(photos * 4 + 4096), image], check=True,
                   stdout=subprocess.DEVNULL)
    mounted = subprocess.run(["mount", "-o", "loop", image, mnt], capture_output=True, text=True)
    if mounted.returncode != 0:
        os.remove(image)
        return f"cannot mount a loop file system here ({mounted.stderr.strip() or mounted.returncode})"
    s = Scenario(f"full-disk-{run}", binary, work, sources, params, rng, settle_limit, folder=mnt)
    s.tally = tally
    label = f"{leave // 1024} KB free" if leave else "completely full"
    try:
        s.begin()
        a, b = s.create_event("A"), s.create_event("B")
        cs = sources.new(photos)
        s.upload(a, [(i, "jpg") for i in cs])
        s.upload(b, [(i, "jpg") for i in cs[:shared]])
        s.wait_processed()
        only_a = []
        with open_db(s.data) as db:
            hashes = {int(NAME_RE.match(fn).group(1)): (h, ext) for fn, h, ext in
                      db.execute("SELECT filename, orig_hash, ext FROM photos WHERE event_id = ?", (a,))}
        for i in cs[shared:]:
            h, ext = hashes[i]
            only_a += [os.path.join(s.data, "originals", h[:2], f"{h}.{ext}"),
                       os.path.join(s.data, "web", f"{h}.jpg"), os.path.join(s.data, "thumbs", f"{h}.jpg")]
        expected_kb = sum(os.stat(p).st_blocks // 2 for p in only_a if os.path.exists(p))
        fill(os.path.join(mnt, "filler"), leave)
        before_kb = statvfs_free_kb(mnt)
        status, seconds = s.delete_event(a)
        verdict = f"{label}: DELETE /api/events/A answered {status} in {seconds * 1000:.0f} ms"
        if status == 200:
            deadline = time.perf_counter() + 10
            while time.perf_counter() < deadline and any(os.path.exists(p) for p in only_a):
                time.sleep(0.1)
            left = [p for p in only_a if os.path.exists(p)]
            left_orig = sum(1 for p in left if "/originals/" in p)
            after_kb = statvfs_free_kb(mnt)
            verdict += (f"; after {min(10.0, time.perf_counter() - deadline + 10):.1f} s "
                        f"{left_orig} of {photos - shared} unshared originals and {len(left) - left_orig} of "
                        f"{2 * (photos - shared)} copies still there; free {before_kb:,} KB -> {after_kb:,} KB "
                        f"({expected_kb:,} KB expected back)")
            if left:
                tally.faults.append(f"{label}: the deletion answered 200 and left {len(left)} of A's unshared files")
        else:
            with open_db(s.data) as db:
                rows = db.execute("SELECT COUNT(*) FROM photos WHERE event_id = ?", (a,)).fetchone()[0]
            missing = [p for p in only_a if "/originals/" in p and not os.path.exists(p)]
            verdict += f"; A keeps {rows} of {photos} rows, {len(missing)} of its unshared originals missing"
            if rows != photos or missing:
                tally.faults.append(f"{label}: the deletion failed and A's rows and files are not together")
        print(f"  {verdict}", flush=True)
        tally.notes.append(verdict)
        s.restart(kill=False)
        s.check(f"{label}, clean restart")
        s.server.kill()
        s.restart(kill=False)
        s.check(f"{label}, crash and restart")
        s.end()
    finally:
        if s.server.running():
            s.server.kill()
        if subprocess.run(["umount", mnt], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", mnt], capture_output=True)
        os.remove(image)
    return None


def scenario_full_disk(binary, work, sources, params, rng, settle_limit, tally):
    if os.geteuid() != 0 or not shutil.which("mkfs.ext4"):
        tally.skipped = "needs root and mkfs.ext4 to mount a small file system"
        return
    for run, leave in enumerate((60 * 1024, 0)[:params[0]]):
        try:
            reason = full_disk_run(binary, work, sources, params, rng, settle_limit, run, leave, tally)
        except Exception as e:  # noqa: BLE001 (reported; the next run goes on)
            tally.faults.append(f"run {run + 1} stopped: {type(e).__name__}: {e}")
            print(f"  run {run + 1} stopped: {type(e).__name__}: {e}", flush=True)
            continue
        if reason:
            tally.skipped = reason
            return


RUNNERS = {"deletion": scenario_deletion, "reupload": scenario_reupload, "uploads": scenario_uploads,
           "imports": scenario_imports, "photo-deletions": scenario_photo_deletions, "chaos": scenario_chaos}


def parse_overrides(text, what):
    out = {}
    for item in filter(None, (text or "").split(",")):
        name, _, value = item.partition("=")
        if name not in SCENARIOS or not value.isdigit():
            raise SystemExit(f"--{what}: expected NAME=N with NAME one of {', '.join(SCENARIOS)}, got {item!r}")
        out[name] = int(value)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("server_bin", nargs="?", default=os.environ.get("ZV_SERVER_BIN"))
    ap.add_argument("--quick", action="store_true", help="few rounds of fewer photos (about 2-3 minutes)")
    ap.add_argument("--scenarios", default=",".join(SCENARIOS))
    ap.add_argument("--rounds", help="NAME=N,...: rounds of a scenario (full-disk: runs, at most 2)")
    ap.add_argument("--photos", help="NAME=N,...: photos of a scenario's main event (or per round)")
    ap.add_argument("--shared", help="NAME=N,...: photos shared with another event (or uploaded again)")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--settle", type=float, default=60.0, help="longest wait for a restarted server to settle")
    ap.add_argument("--work", help="work folder (default: a new one in $TMPDIR or /tmp, removed after a clean run)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()
    if not args.server_bin:
        raise SystemExit("usage: store_faults.py SERVER_BIN [options] (or ZV_SERVER_BIN)")
    binary = os.path.abspath(args.server_bin)
    chosen = [n.strip() for n in args.scenarios.split(",") if n.strip()]
    for n in chosen:
        if n not in SCENARIOS:
            raise SystemExit(f"unknown scenario {n!r}; known: {', '.join(SCENARIOS)}")
    table = dict(QUICK if args.quick else FULL)
    for col, text in enumerate((args.rounds, args.photos, args.shared)):
        for name, value in parse_overrides(text, ("rounds", "photos", "shared")[col]).items():
            p = list(table[name])
            p[col] = value
            table[name] = tuple(p)
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 30)
    work = args.work or tempfile.mkdtemp(prefix="zv-store-faults-")
    os.makedirs(work, exist_ok=True)
    print(f"server {binary}; seed {seed}; work {work}; {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}",
          flush=True)
    sources = Sources(os.path.join(work, "sources"), seed)
    started = time.perf_counter()
    tallies = []
    for name in chosen:
        rng = random.Random(f"{seed}-{name}")
        params = table[name]
        print(f"{name}: {params[0]} rounds, {params[1]} photos, {params[2]} shared", flush=True)
        t0 = time.perf_counter()
        if name == "full-disk":
            tally = Tally(name)
            try:
                scenario_full_disk(binary, work, sources, params, rng, args.settle, tally)
            except Exception as e:  # noqa: BLE001 (reported, and the run goes on)
                tally.error = f"{type(e).__name__}: {e}"
            if tally.skipped:
                print(f"  full-disk skipped: {tally.skipped}", flush=True)
        else:
            s = Scenario(name, binary, work, sources, params, rng, args.settle)
            tally = s.tally
            try:
                RUNNERS[name](s)
                s.end()
            except Exception as e:  # noqa: BLE001 (reported, and the run goes on)
                tally.error = f"{type(e).__name__}: {e}"
                if s.server.running():
                    s.server.kill()
            if not args.keep:
                shutil.rmtree(s.dir, ignore_errors=True)
        if tally.error:
            print(f"  {name} stopped: {tally.error}", flush=True)
        for line in tally.faults[:10]:
            print(f"  fault: {line}", flush=True)
        tally.seconds = time.perf_counter() - t0
        tallies.append(tally)

    print(f"\nseed {seed}, {time.perf_counter() - started:.0f} s, load at the end {os.getloadavg()[0]:.1f}")
    head = ("scenario", "rounds", "photos checked", "lost", "corrupted", "queued/processing", "unnamed files",
            "set aside", "copies missing", "time")
    rows = []
    for t in tallies:
        if t.skipped and not t.rounds:
            rows.append((t.name, "skipped", "", "", "", "", "", "", "", ""))
            continue
        rows.append((t.name, f"{t.rounds}", f"{t.checked:,}", f"{t.lost}", f"{t.corrupted}", f"{t.queued}",
                     f"{t.unnamed:,}", f"{t.set_aside}", f"{t.copies_missing}", f"{t.seconds:.0f} s"))
    widths = [max(len(r[c]) for r in rows + [head]) for c in range(len(head))]
    for r in [head] + rows:
        print("  ".join(v.ljust(w) if c == 0 else v.rjust(w) for c, (v, w) in enumerate(zip(r, widths))))
    for t in tallies:
        for note in t.notes:
            print(f"{t.name}: {note}")
        if t.error:
            print(f"{t.name}: stopped: {t.error}")
        if t.faults:
            print(f"{t.name}: {len(t.faults)} other fault(s), first: {t.faults[0]}")
    failed = [t.name for t in tallies if t.failed()]
    total_lost = sum(t.lost for t in tallies)
    print(f"photos checked {sum(t.checked for t in tallies):,}, lost {total_lost}, corrupted "
          f"{sum(t.corrupted for t in tallies)}, unnamed files {sum(t.unnamed for t in tallies):,}, "
          f"set aside {sum(t.set_aside for t in tallies)}")
    if not args.keep:
        shutil.rmtree(os.path.join(work, "sources"), ignore_errors=True)
        for run in range(2):
            shutil.rmtree(os.path.join(work, f"full-disk-{run}"), ignore_errors=True)
        shutil.rmtree(os.path.join(work, "full-disk"), ignore_errors=True)
    if failed:
        print(f"FAILED: {', '.join(failed)}; server logs in {os.path.join(work, 'logs')}")
        return 1
    print("passed")
    if not args.keep and not args.work:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def end_servers():
    for server in Server.every:
        if server.running():
            server.kill()


if __name__ == "__main__":
    atexit.register(end_servers)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main())
