#!/usr/bin/python3
"""The desktop window end to end: the real program in a virtual display, its page driven in the
real WebKitGTK view through WebKitWebDriver, with a stand-in hub, a stand-in browser (the desktop's
own URL-handler configuration points http and https at a script that records the address) and the
real GTK folder picker answered with xdotool.

Environment: ZV_DESKTOP_BIN (the program), ZV_STAND_IN_HUB (the stand-in hub program),
ZV_SOURCE_DIR (the screenshot goes to test-artifacts/ there).
Each test starts its own program with a fresh home folder. The program picks its port from
8080-8089 itself, so these tests must not run alongside each other (CTest: RESOURCE_LOCK).
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

DESKTOP = os.environ.get("ZV_DESKTOP_BIN", "")
HUB = os.environ.get("ZV_STAND_IN_HUB", "")
SOURCE = os.environ.get("ZV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
PICKER_TITLE = "เลือกโฟลเดอร์รูป"


def wait_for(what, fn, timeout=30.0, interval=0.1):
    """Polls fn until it returns something true; fails the test with `what` after `timeout`."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = fn()
            if last:
                return last
        except Exception as e:  # not there yet
            last = e
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def http(method, url, body=None, headers=None, timeout=30):
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    if body is not None and not isinstance(body, bytes):
        req.add_header("content-type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Display:
    """Xvfb on a free display number, big enough for GTK's own folder dialog."""

    def __init__(self, tmp):
        r, w = os.pipe()
        self.log = open(os.path.join(tmp, "xvfb.log"), "w")
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-auth",
             os.path.join(tmp, "xauth")],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=self.log)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.log.close()


class StandInHub:
    def __init__(self, tmp):
        self.log = open(os.path.join(tmp, "hub.log"), "w")
        self.proc = subprocess.Popen([HUB], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        self.port = int(line.split()[1])
        self.base = f"http://127.0.0.1:{self.port}"

    def steer(self, what):
        status, _, _ = http("GET", f"{self.base}/__test/{what}")
        assert status == 200

    def seen(self):
        return json.loads(http("GET", f"{self.base}/__test/seen")[2])

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.log.close()


class Desktop:
    """The program started by WebKitWebDriver with a throw-away home, and its WebDriver session."""

    def __init__(self, test_name, hold_ports=False):
        self.tmp = tempfile.mkdtemp(prefix="zv-desktop-")
        self.procs = []
        self.held = []
        if hold_ports:
            # Every port the program may take: the server never starts.
            for port in range(8080, 8090):
                s = socket.socket()
                # As the program's own probe does: a closed connection's TIME_WAIT does not count.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    s.bind(("127.0.0.1", port))
                    s.listen(1)
                    self.held.append(s)
                except OSError:
                    s.close()  # taken already, which is just as good
        self.display = Display(self.tmp)
        self.hub = StandInHub(self.tmp)
        self.home = os.path.join(self.tmp, "home")
        self.opened_file = os.path.join(self.tmp, "opened.txt")
        env = self._environment()
        self.driver_log = os.path.join(self.tmp, "driver.log")
        # The driver picks a free port for the program's automation link and the program binds it
        # a moment later; another process can take it in between ("Failed to start remote
        # inspector server ... Address already in use") and the session never comes. Such a start
        # is ended and made again.
        for attempt in range(3):
            if self._open_session(env):
                break
            self._end_start()
        else:
            raise RuntimeError("no session after 3 starts:\n" + self.program_output())
        self.pid = self._program_pid()

    def _open_session(self, env):
        self.driver_port = free_port()
        self.driver_out = open(self.driver_log, "w")  # the output of this start only
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.driver_port}"], env=env,
                                       stdout=self.driver_out, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.driver_port}"
        wait_for("WebKitWebDriver", lambda: http("GET", self.base + "/status")[0] == 200, 30)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": DESKTOP, "args": []}}}}
        try:
            status, _, body = http("POST", self.base + "/session", caps, timeout=90)
        except (TimeoutError, urllib.error.URLError):
            return False
        if status != 200:
            raise RuntimeError(f"no session: {status} {body!r}")
        self.session = json.loads(body)["value"]["sessionId"]
        return True

    def _end_start(self):
        # Killing the driver leaves the program running: it is ended by its pid first.
        try:
            pid = self._program_pid()
            os.kill(pid, 9)
            wait_for("the program to end", lambda: self._ended(pid), 10)
        except (AssertionError, OSError):
            pass
        self.driver.kill()
        self.driver.wait(timeout=10)
        self.driver_out.close()

    def _environment(self):
        config = os.path.join(self.tmp, "config")
        data = os.path.join(self.tmp, "data")
        os.makedirs(self.home)
        os.makedirs(os.path.join(data, "applications"))
        os.makedirs(config)
        # The stand-in browser: the default handler of http and https addresses.
        recorder = os.path.join(self.tmp, "browser.sh")
        with open(recorder, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.opened_file}'\n")
        os.chmod(recorder, 0o755)
        with open(os.path.join(data, "applications", "zv-test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
                    f"Exec={recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=zv-test-browser.desktop\n"
                    "x-scheme-handler/https=zv-test-browser.desktop\n")
        runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "XDG_", "WAYLAND_"))}
        env.update({
            "HOME": self.home,
            "DISPLAY": self.display.name,
            "XAUTHORITY": os.path.join(self.tmp, "xauth"),
            "XDG_CONFIG_HOME": config,
            "XDG_DATA_HOME": data,
            "XDG_DATA_DIRS": "/usr/local/share:/usr/share",
            "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
            "XDG_RUNTIME_DIR": runtime,
            "GSETTINGS_BACKEND": "memory",
            "NO_AT_BRIDGE": "1",
            # No session bus: the application runs alone rather than handing over to another one.
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            "BRIMVALENT_HUB": f"ws://127.0.0.1:{self.hub.port}",
            "LANG": "C.UTF-8",
        })
        self.env = env
        return env

    @staticmethod
    def _ended(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().split()[2] == "Z"
        except FileNotFoundError:
            return True

    def _program_pid(self):
        def child():
            for task in os.listdir(f"/proc/{self.driver.pid}/task"):
                with open(f"/proc/{self.driver.pid}/task/{task}/children") as f:
                    for pid in f.read().split():
                        with open(f"/proc/{pid}/cmdline", "rb") as c:
                            if c.read().split(b"\0")[0] == DESKTOP.encode():
                                return int(pid)
            return None
        return wait_for("the program's process", child, 10)

    # ---- WebDriver ----------------------------------------------------------------------------

    def _call(self, method, path, body=None):
        status, _, raw = http(method, f"{self.base}/session/{self.session}{path}", body, timeout=60)
        value = json.loads(raw)["value"] if raw else None
        if status != 200:
            raise RuntimeError(f"{method} {path}: {status} {value}")
        return value

    def script(self, source, *args):
        return self._call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def element(self, css):
        return self._call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def text(self, element_id):
        return self._call("GET", f"/element/{self.element('#' + element_id)}/text")

    def click(self, css):
        # The guest links are rebuilt at every refresh: an element found just before one is gone.
        for attempt in range(10):
            try:
                self._call("POST", f"/element/{self.element(css)}/click", {})
                return
            except RuntimeError as e:
                if "stale element" not in str(e) or attempt == 9:
                    raise

    def displayed(self, element_id):
        # Rendered boxes: WebDriver's own answer counts the inside of a closed disclosure as shown.
        return self.script("return document.getElementById(arguments[0]).checkVisibility()", element_id)

    def enabled(self, element_id):
        return self._call("GET", f"/element/{self.element('#' + element_id)}/enabled")

    def classes(self, element_id):
        return self.script("return document.getElementById(arguments[0]).className", element_id)

    def wait_text(self, element_id, expected, timeout=30):
        seen = []

        def check():
            seen.append(self.text(element_id))
            return seen[-1] == expected
        try:
            wait_for(f"#{element_id} = {expected!r}", check, timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}; it shows {seen[-1:]!r}") from None

    def opened(self):
        try:
            with open(self.opened_file) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    # ---- the folder picker, answered in GTK's own dialog ------------------------------------------

    def _picker(self):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", PICKER_TITLE], env=self.env,
                             capture_output=True, text=True)
        ids = out.stdout.split()
        return ids[-1] if ids else None

    def _xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True, capture_output=True)

    def pick_folder(self, folder):
        window = wait_for("the folder picker", self._picker, 30)
        self._xdotool("windowfocus", "--sync", window)
        self._xdotool("key", "--clearmodifiers", "ctrl+l")
        time.sleep(0.3)  # the location entry appears after the key
        self._xdotool("type", "--delay", "20", folder.rstrip("/") + "/")
        time.sleep(0.3)
        self._xdotool("key", "Return")
        wait_for("the picker to close", lambda: self._picker() is None, 30)

    def cancel_picker(self):
        window = wait_for("the folder picker", self._picker, 30)
        self._xdotool("windowfocus", "--sync", window)
        self._xdotool("key", "Escape")
        wait_for("the picker to close", lambda: self._picker() is None, 30)

    def screenshot(self, name):
        """The window as the photographer sees it, cut out of the screen."""
        folder = os.path.join(SOURCE, "test-artifacts")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Brimvalent — "], env=self.env,
                                capture_output=True, text=True).stdout.split()[0]
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=self.env,
                                  capture_output=True, text=True).stdout
        g = dict(line.split("=", 1) for line in geometry.split())
        crop = f"{g['WIDTH']}x{g['HEIGHT']}+{g['X']}+{g['Y']}"

        shots = []

        def settled():
            # The screen follows the page with a delay (seconds, the first time, under a virtual
            # display): shots are taken until two in a row agree and show more than a blank window.
            subprocess.run(["/usr/bin/import", "-window", "root", "-crop", crop, path], env=self.env, check=True)
            pixels = subprocess.run(["/usr/bin/convert", path, "rgb:-"], capture_output=True, check=True).stdout
            shots.append(pixels)
            return len(shots) >= 2 and shots[-1] == shots[-2] and len(set(pixels[::97])) > 8
        wait_for("the window on the screen", settled, 60, 0.7)
        return path

    def program_output(self):
        with open(self.driver_log, errors="replace") as f:
            return f.read()

    def close_window(self):
        """Ends the session, which closes the window, and waits for the program to end."""
        http("DELETE", f"{self.base}/session/{self.session}", timeout=30)
        wait_for("the program to end", lambda: self._ended(self.pid), 10)

    def close(self):
        try:
            http("DELETE", f"{self.base}/session/{self.session}", timeout=30)
        except Exception:
            pass
        # Ending the session closes the window; a program that is still there is ended by its pid.
        try:
            wait_for("the program to end", lambda: self._ended(self.pid), 10)
        except AssertionError:
            os.kill(self.pid, 9)
        self.driver.terminate()
        self.driver.wait(timeout=10)
        self.driver_out.close()
        self.hub.close()
        self.display.close()
        for s in self.held:
            s.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


class WindowTest(unittest.TestCase):
    maxDiff = None

    def start(self, **kw):
        desktop = Desktop(self.id(), **kw)
        self.addCleanup(desktop.close)
        return desktop

    def test_main_road(self):
        d = self.start()

        # What the page shows before its first refresh: the page as stored, read back.
        initial = d.script("""
            return fetch(location.href).then(r => r.text()).then(html => {
              const doc = new DOMParser().parseFromString(html, "text/html");
              const t = id => doc.getElementById(id).textContent;
              return {title: doc.title, srvSub: t("srvSub"), srvText: t("srvText"), hubText: t("hubText"),
                      srvDot: doc.getElementById("srvDot").className, hubDot: doc.getElementById("hubDot").className,
                      admin: ["adminUrl", "adminCred", "importDir", "hubUrl"].map(t),
                      linksHidden: doc.getElementById("linksCard").classList.contains("hidden"),
                      errHidden: doc.getElementById("lineErr").classList.contains("hidden"),
                      logo: doc.querySelector("header svg").getAttribute("aria-label")};
            });""")
        self.assertEqual(initial, {
            "title": "Brimvalent — เครื่องช่างภาพ", "srvSub": "กำลังเริ่มเซิร์ฟเวอร์ในเครื่อง…",
            "srvText": "กำลังเริ่ม…", "hubText": "ยังไม่เชื่อมต่อ hub", "srvDot": "dot warn", "hubDot": "dot",
            "admin": ["—", "—", "—", "—"], "linksHidden": True, "errHidden": True, "logo": "Brimvalent"})
        size = d.script("return [window.innerWidth, window.innerHeight]")
        self.assertEqual(size, [480, 760])

        # The server row turns green with the port the program chose.
        text = wait_for("the server row", lambda: re.fullmatch(r"ทำงานอยู่ \(พอร์ต (80[89]\d)\)", d.text("srvText")))
        port = int(text.group(1))
        self.assertIn("on", d.classes("srvDot").split())
        self.assertEqual(d.text("srvSub"), "รูปทั้งหมดอยู่บนดิสก์เครื่องนี้ — ไม่มีการอัปโหลดไปเก็บที่อื่น")
        local = f"http://127.0.0.1:{port}"
        # The row turns as soon as the port is chosen, a moment before the server listens on it.
        wait_for("the server", lambda: json.loads(http("GET", local + "/api/health")[2]) == {"ok": True})

        # The guest-link card with the inbox's event and its link under the hub's address.
        wait_for("the guest links", lambda: d.displayed("linksCard"))
        slugs = json.loads(http("GET", local + "/api/manifest")[2])["slugs"]
        self.assertEqual(len(slugs), 1)
        link = f"http://127.0.0.1:{d.hub.port}/e/{slugs[0]}"
        rows = d.script("""return [...document.querySelectorAll('#links li')].map(li =>
            [li.querySelector('.link-title').textContent, li.querySelector('.link-url').textContent])""")
        self.assertEqual(rows, [["Brimvalent-Inbox", link]])

        d.screenshot("desktop-window-start.png")

        # The admin rows, behind the closed disclosure.
        self.assertFalse(d.displayed("adminUrl"))
        d.click("#adminBox summary")
        wait_for("the admin rows", lambda: d.displayed("adminUrl"))
        with open(os.path.join(d.home, ".brimvalent", "local-admin.txt")) as f:
            account = f.read().strip()
        self.assertEqual(d.text("adminUrl"), f"http://localhost:{port}/admin")
        wait_for("the account", lambda: d.text("adminCred") == account)
        self.assertEqual(d.text("importDir"), os.path.join(d.home, "Pictures", "Brimvalent-Inbox"))
        self.assertEqual(d.text("hubUrl"), f"ws://127.0.0.1:{d.hub.port}")

        # The admin button and the guest link's "open" go to the default browser.
        d.click("#adminBtn")
        wait_for("the admin page in the browser", lambda: f"http://localhost:{port}/admin" in d.opened())
        d.click("#links li button.primary")
        wait_for("the guest link in the browser", lambda: link in d.opened())

        # Copy: the toast comes once the clipboard has taken the link.
        d.click("#links li button.secondary")
        wait_for("the copy toast", lambda: d.text("toast") == "คัดลอกลิงก์แล้ว ✓")

        # The folder picker: cancelled, then a folder that is gone by the time it is added, then a
        # real one, whose new photo reaches the admin API.
        import_sub = d.text("importSub")
        d.click("#addBtn")
        d.cancel_picker()
        time.sleep(0.5)
        self.assertEqual(d.text("importSub"), import_sub)
        wait_for("the folder button again", lambda: d.enabled("addBtn"))

        # GTK's dialog hands back a typed path as it is: here a folder that went away meanwhile.
        gone = os.path.join(d.tmp, "gone-shoot")
        os.makedirs(gone)
        os.rmdir(gone)
        d.click("#addBtn")
        d.pick_folder(gone)
        wait_for("the error box", lambda: d.displayed("lineErr"))
        self.assertEqual(d.text("lineErr"), f"เพิ่มโฟลเดอร์ไม่สำเร็จ: {gone} ไม่ใช่โฟลเดอร์")
        self.assertEqual(d.text("importSub"), import_sub)
        wait_for("the folder button again", lambda: d.enabled("addBtn"))

        # (xdotool types ASCII reliably; Thai folder names are the importer's own tests.)
        shoot = os.path.join(d.tmp, "riverside-wedding")
        os.makedirs(shoot)
        d.click("#addBtn")
        d.pick_folder(shoot)
        wait_for("the folder line", lambda: d.text("importSub") ==
                 f"กำลังอ่านรูปจาก {shoot} — รูปใหม่จะขึ้นให้แขกเห็นเองอัตโนมัติ")
        wait_for("the folder toast", lambda: d.text("toast") == "เพิ่มโฟลเดอร์เรียบร้อย ✓")
        self.assertTrue(d.enabled("addBtn"))
        subprocess.run(["/usr/bin/convert", "-size", "320x240", "gradient:red-blue", os.path.join(shoot, "IMG_0001.jpg")],
                       check=True)
        user, password = account.split(" / ", 1)
        _, headers, _ = http("POST", local + "/api/auth/login", {"username": user, "password": password})
        cookie = headers["set-cookie"].split(";")[0]

        def photos():
            events = json.loads(http("GET", local + "/api/events", headers={"cookie": cookie})[2])
            event = next(e for e in events if e["title"] == "riverside-wedding")
            return json.loads(http("GET", f"{local}/api/events/{event['id']}/photos",
                                   headers={"cookie": cookie})[2])
        found = wait_for("the photo in the admin API", lambda: photos()["items"])
        self.assertEqual(found[0]["filename"], "IMG_0001.jpg")
        wait_for("the new event's guest link",
                 lambda: d.script("return document.querySelectorAll('#links li').length") == 2)

        # LINE sign-in while the hub refuses: the error box, and the button can be used again.
        d.hub.steer("begin/refuse")
        d.click("#lineBtn")
        wait_for("the error box", lambda: d.displayed("lineErr"))
        self.assertTrue(d.text("lineErr").startswith("เริ่ม LINE Login ไม่สำเร็จ: "), d.text("lineErr"))
        self.assertIn("503", d.text("lineErr"))
        self.assertEqual(d.text("hubText"), "ยังไม่เชื่อมต่อ hub")
        self.assertEqual(d.classes("hubDot"), "dot")
        wait_for("the LINE button again", lambda: d.enabled("lineBtn"))

        # LINE sign-in: the LINE page opens in the browser, the hub confirms after two polls, the
        # tunnel opens and the page hears the agent's status.
        d.hub.steer("begin/ok")
        d.script("window.__statuses = []; shell.listen('tunnel-status', t => window.__statuses.push(t));")
        d.click("#lineBtn")
        wait_for("the LINE page in the browser",
                 lambda: f"http://127.0.0.1:{d.hub.port}/line/authorize?state=st-e2e" in d.opened())
        self.assertFalse(d.displayed("lineErr"))
        wait_for("the sign-in card to go", lambda: not d.displayed("loginCard"), 60)
        wait_for("the hub row", lambda: d.text("hubText") == "เชื่อมต่อแล้ว — LINE: tun-e2e", 30)
        self.assertIn("on", d.classes("hubDot").split())
        wait_for("the agent's status", lambda: "เชื่อมต่อแล้ว (tun-e2e)" in d.script("return window.__statuses"))
        self.assertEqual(d.script("return window.__statuses")[0], "กำลังเชื่อมต่อ hub…")
        # (As JSON text: the object WebDriver hands back does not keep the members' order.)
        status = d.script("return shell.invoke('get_status').then(s => JSON.stringify(s))")
        self.assertEqual(list(json.loads(status)), ["server_running", "port", "hub_url", "tunnel_status", "line_user",
                                                    "events", "guest_base", "local_admin", "import_dir"])
        status = json.loads(status)
        self.assertEqual([status["tunnel_status"], status["line_user"]], ["เชื่อมต่อแล้ว (tun-e2e)", "tun-e2e"])
        # Guests reach this machine through the hub.
        self.assertEqual(json.loads(http("GET", f"{d.hub.base}/t/tun-e2e/api/health")[2]), {"ok": True})
        self.assertIn("/r/line/poll?state=st-e2e", d.hub.seen())

        # A link that would open a new view opens in the default browser instead.
        d.script("""const a = document.createElement('a'); a.id = 'outside'; a.textContent = 'outside';
                    a.href = 'https://example.test/help'; a.target = '_blank'; document.body.prepend(a);""")
        d.click("#outside")
        wait_for("the link in the browser", lambda: "https://example.test/help" in d.opened())
        self.assertEqual(d.script("return location.href"), "brimvalent://localhost/index.html")
        d.script("document.getElementById('outside').remove(); window.scrollTo(0, 0);")

        d.screenshot("desktop-window.png")

    def test_view_stays_on_its_page(self):
        d = self.start()
        wait_for("the server row", lambda: d.text("srvText").startswith("ทำงานอยู่"))
        page = "brimvalent://localhost/index.html"
        photo = os.path.join(d.tmp, "IMG_0001.jpg")
        subprocess.run(["/usr/bin/convert", "-size", "320x240", "gradient:red-blue", photo], check=True)
        photo_url = "file://" + photo

        def still_the_control_page():
            return d.script("""return [location.href, typeof window.shell,
                                       !!document.getElementById('lineBtn'), !!document.getElementById('addBtn')]""")

        # A photo dropped onto the window reaches WebKit as a load of its file address, as WebDriver's
        # own navigation does; pages may also send the view elsewhere by script or by a link.
        d._call("POST", "/timeouts", {"pageLoad": 3000})
        attempts = [
            ("a dropped photo", lambda: d._call("POST", "/url", {"url": photo_url})),
            ("a script to a file", lambda: d.script("setTimeout(() => { location.href = arguments[0]; }, 0)", photo_url)),
            ("a script to a web address",
             lambda: d.script("setTimeout(() => { window.location = arguments[0]; }, 0)", d.hub.base + "/")),
            ("a plain link", lambda: d.script("""const a = document.createElement('a'); a.href = arguments[0];
                                                 document.body.append(a); a.click(); a.remove();""", d.hub.base + "/")),
        ]
        for what, attempt in attempts:
            with self.subTest(what):
                if d.script("return location.href") != page:  # an earlier attempt got through
                    d._call("POST", "/url", {"url": page})
                try:
                    attempt()
                except RuntimeError:
                    pass  # a refused load may count as a failed navigation for WebDriver
                end = time.monotonic() + 1.5
                while time.monotonic() < end:
                    self.assertEqual(still_the_control_page(), [page, "object", True, True])
                    time.sleep(0.1)
        # Nothing went to the browser, and the bridge still answers.
        self.assertEqual(d.opened(), [])
        self.assertEqual(d.script("return shell.invoke('get_status').then(s => s.server_running)"), True)

    def test_closing_the_window_stops_the_server_cleanly(self):
        d = self.start()
        text = wait_for("the server row", lambda: re.fullmatch(r"ทำงานอยู่ \(พอร์ต (80[89]\d)\)", d.text("srvText")))
        local = f"http://127.0.0.1:{text.group(1)}"
        wait_for("the server", lambda: json.loads(http("GET", local + "/api/health")[2]) == {"ok": True})
        lock = os.path.join(d.home, ".brimvalent", "server.lock")
        with open(lock) as f:
            self.assertEqual(f.read(), f"running {d.pid}\n")

        # The next start must not count this one as a crash (it would list the whole store before
        # it listens).
        d.close_window()
        with open(lock) as f:
            self.assertEqual(f.read(), "stopped\n")

    def test_without_a_free_port(self):
        d = self.start(hold_ports=True)
        # The first refresh has happened once the admin row shows the missing port.
        d.click("#adminBox summary")
        d.wait_text("adminUrl", "http://localhost:null/admin")
        self.assertEqual(d.text("srvText"), "กำลังเริ่ม…")
        self.assertEqual(d.classes("srvDot"), "dot warn")
        self.assertEqual(d.text("srvSub"), "กำลังเริ่มเซิร์ฟเวอร์ในเครื่อง…")
        self.assertEqual(d.text("adminCred"), "—")
        self.assertFalse(d.displayed("linksCard"))

        # The admin button does nothing without a port.
        d.click("#adminBtn")
        time.sleep(1.5)
        self.assertEqual(d.opened(), [])

        # A folder picked before the server has started.
        folder = os.path.join(d.tmp, "shoot")
        os.makedirs(folder)
        d.click("#addBtn")
        d.pick_folder(folder)
        wait_for("the error box", lambda: d.displayed("lineErr"))
        self.assertEqual(d.text("lineErr"), "เพิ่มโฟลเดอร์ไม่สำเร็จ: server not started")
        wait_for("the folder button again", lambda: d.enabled("addBtn"))

        # LINE: the hub starts the sign-in, but the tunnel needs the local server.
        d.click("#lineBtn")
        wait_for("the error", lambda: d.text("lineErr") == "เซิร์ฟเวอร์กำลังเริ่มต้น ลองอีกครั้งในสักครู่")
        self.assertEqual(d.text("hubText"), "ยังไม่เชื่อมต่อ hub")
        wait_for("the LINE button again", lambda: d.enabled("lineBtn"))
        # The stand-in browser is a process of its own: it records the address when it gets to run.
        login_page = f"http://127.0.0.1:{d.hub.port}/line/authorize?state=st-e2e"
        wait_for("the LINE page in the browser", lambda: login_page in d.opened())

        self.assertEqual(d.program_output().count("no free port 8080-8089\n"), 1, d.program_output())

    def test_without_a_display(self):
        with tempfile.TemporaryDirectory(prefix="zv-desktop-") as home:
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            env["HOME"] = home
            done = subprocess.run([DESKTOP], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 101, done.stderr)
            self.assertIn("error while running Brimvalent desktop: cannot open display", done.stderr)
            self.assertFalse(os.path.exists(os.path.join(home, ".brimvalent")))


if __name__ == "__main__":
    for name, value in (("ZV_DESKTOP_BIN", DESKTOP), ("ZV_STAND_IN_HUB", HUB)):
        if not value:
            sys.exit(f"{name} is not set")
    unittest.main()
