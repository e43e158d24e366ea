// Test harness of the browser tests: a server that serves the built application, and a headless
// Chromium driven by playwright-core.
//
// The server is the real one when ZV_SERVER_BIN names its executable (started on a fresh data
// folder and a free port, with WEB_DIST pointing at web/dist, ready once /api/health answers);
// otherwise a small static server that behaves like the real one for the page: files from
// web/dist, 404 for a missing asset, index.html for every other GET or HEAD.

import { spawn } from "node:child_process";
import { copyFileSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createNetServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = resolve(here, "..");
export const DIST_DIR = join(WEB_DIR, "dist");
export const SCREENSHOT_DIR = resolve(WEB_DIR, "..", "test-artifacts", "screenshots");

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
};

function free_port() {
  return new Promise((ok, fail) => {
    const srv = createNetServer();
    srv.once("error", fail);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => ok(port));
    });
  });
}

function read_dist(rel) {
  const full = normalize(join(DIST_DIR, rel));
  if (!full.startsWith(DIST_DIR + sep)) return null;
  try {
    if (!statSync(full).isFile()) return null;
    return readFileSync(full);
  } catch {
    return null;
  }
}

async function start_static_server() {
  if (!read_dist("index.html")) throw new Error(`no build in ${DIST_DIR}: run scripts/web.sh first`);
  const server = createServer((req, res) => {
    const send = (status, type, body) => {
      res.writeHead(status, { "content-type": type });
      res.end(req.method === "HEAD" ? undefined : body);
    };
    let path;
    try {
      path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    } catch {
      return send(400, "text/plain; charset=utf-8", "bad path");
    }
    if (path === "/api/health") return send(200, "text/plain; charset=utf-8", "ok");
    if (path.startsWith("/assets/") || path === "/favicon.svg") {
      const body = read_dist(path.slice(1));
      if (!body) return send(404, "text/plain; charset=utf-8", "not found");
      return send(200, CONTENT_TYPES[extname(path)] ?? "application/octet-stream", body);
    }
    if (req.method !== "GET" && req.method !== "HEAD") return send(405, "text/plain; charset=utf-8", "");
    return send(200, CONTENT_TYPES[".html"], read_dist("index.html"));
  });
  const port = await free_port();
  await new Promise((ok) => server.listen(port, "127.0.0.1", ok));
  return {
    base_url: `http://127.0.0.1:${port}`,
    kind: "static",
    stop: () => new Promise((ok) => server.close(() => ok())),
  };
}

async function wait_for_health(base_url, child, timeout_ms) {
  const deadline = Date.now() + timeout_ms;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`server exited with code ${child.exitCode} before it was ready`);
    try {
      const res = await fetch(`${base_url}/api/health`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`server not ready at ${base_url} after ${timeout_ms} ms`);
}

async function start_real_server(bin, { models_dir } = {}) {
  const root = mkdtempSync(join(tmpdir(), "zv-web-e2e-"));
  const data = join(root, "data");
  const inbox = join(root, "inbox");
  mkdirSync(inbox);
  if (models_dir) {
    // The face engine loads its models from the data folder when the server starts.
    mkdirSync(join(data, "models"), { recursive: true });
    for (const name of readdirSync(models_dir)) {
      if (name.endsWith(".onnx")) copyFileSync(join(models_dir, name), join(data, "models", name));
    }
  }
  const port = await free_port();
  const child = spawn(bin, ["--data", data, "--port", String(port), "--import-dir", inbox], {
    // ZELVORA_DIAG: the diagnostics go to standard error, so that a failure report can quote them.
    env: { ...process.env, WEB_DIST: DIST_DIR, ZELVORA_DIAG: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  let stopping = false;
  child.once("exit", (code, signal) => {
    // A server that dies under the tests fails them all with "fetch failed"; its own last words
    // say why.
    if (stopping) return;
    const report = output.indexOf("ERROR:"); // a sanitizer's report starts there
    const words = report >= 0 ? output.slice(report, report + 3000) : output.slice(-3000);
    console.error(`# server exited unexpectedly (${code ?? signal}):\n${words}`);
  });
  const base_url = `http://127.0.0.1:${port}`;
  try {
    await wait_for_health(base_url, child, 30_000);
  } catch (err) {
    stopping = true;
    child.kill("SIGKILL");
    rmSync(root, { recursive: true, force: true });
    throw new Error(`${err.message}\n${output}`);
  }
  return {
    base_url,
    kind: "real",
    data_dir: data,
    /** The last `chars` characters the server has written to its standard output and error. */
    output: (chars = 4000) => output.slice(-chars),
    stop: async () => {
      stopping = true;
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5_000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
}

/**
 * Starts the server under test; see the top of this file. `models_dir`: a folder whose .onnx face
 * models the real server gets in its data folder.
 */
export function start_server(options = {}) {
  const bin = process.env.ZV_SERVER_BIN;
  return bin ? start_real_server(bin, options) : start_static_server();
}

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--headless",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

/** Debian's Chromium with a fresh profile, removed again by close(); `args` are added flags. */
export async function launch_browser({ args = [] } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "zv-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_BIN ?? "/usr/bin/chromium",
    headless: true,
    args: [...CHROMIUM_ARGS, ...args],
    viewport: { width: 1280, height: 800 },
    locale: "th-TH",
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Waits until the screen on show has finished fading in. */
export async function settled(page) {
  await page.waitForFunction(() => {
    const screen = document.querySelector("[data-screen]");
    return screen !== null && getComputedStyle(screen).opacity === "1";
  });
}

/** Saves a screenshot of the settled page under test-artifacts/screenshots/<name>.png. */
export async function screenshot(page, name, options = {}) {
  await settled(page);
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const path = join(SCREENSHOT_DIR, `${name}.png`);
  await page.screenshot({ path, ...options });
  return path;
}

/**
 * Collects the page's uncaught script errors. Failed loads of the outside font service are
 * expected here (it cannot be reached) and are not script errors.
 */
export function collect_page_errors(page) {
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  return errors;
}
