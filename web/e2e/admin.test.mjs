// Browser tests of the photographer's screens against the real server (ZV_SERVER_BIN): one whole
// evening on a fresh data folder, from signing in to deleting the event, and a batch that the
// server refuses part way. Skipped with the static server, which has no API.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { collect_page_errors, launch_browser, screenshot, settled, start_server } from "./harness.mjs";

const real = Boolean(process.env.ZV_SERVER_BIN);

let server;
let browser;
let page;
let errors;
let work;

const FONT_SERVICE = /^https:\/\/fonts\.(googleapis|gstatic)\.com\//;
const TITLE = "งานแต่งข้าวปั้น & ส้มโอ";
const EVENT_LIST = (url) => url.pathname === "/api/events";

before(async () => {
  if (!real) return;
  server = await start_server();
  browser = await launch_browser();
  work = mkdtempSync(join(tmpdir(), "zv-admin-e2e-"));
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.base_url });
  page = await browser.context.newPage();
  await page.route(FONT_SERVICE, (route) => route.abort("namenotresolved"));
  errors = collect_page_errors(page);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

/** A toast with exactly this text. */
const toast = (text) => page.locator("[data-sonner-toast]").filter({ hasText: text });

/** Waits until the toasts shown so far have gone, so that the next check sees only new ones. */
async function dismiss_toasts() {
  await page.waitForFunction(() => document.querySelectorAll("[data-sonner-toast]").length === 0, null, {
    timeout: 20_000,
  });
}

/**
 * Photos drawn by the browser itself: distinct content each (the server keeps one copy of equal
 * files per event), as JPEG or PNG.
 */
async function make_photos(names) {
  const encoded = await page.evaluate(async (names) => {
    const out = [];
    for (let i = 0; i < names.length; i++) {
      const canvas = document.createElement("canvas");
      canvas.width = 960 - i * 40;
      canvas.height = 640 + i * 30;
      const g = canvas.getContext("2d");
      const grad = g.createLinearGradient(0, 0, canvas.width, canvas.height);
      grad.addColorStop(0, `hsl(${(i * 67) % 360} 55% 70%)`);
      grad.addColorStop(1, `hsl(${(i * 67 + 140) % 360} 45% 35%)`);
      g.fillStyle = grad;
      g.fillRect(0, 0, canvas.width, canvas.height);
      g.fillStyle = "rgba(255,255,255,.85)";
      g.font = "bold 96px sans-serif";
      g.fillText(`#${i + 1} ${names[i]}`, 40, canvas.height / 2);
      const type = names[i].endsWith(".png") ? "image/png" : "image/jpeg";
      const blob = await new Promise((ok) => canvas.toBlob(ok, type, 0.9));
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let bin = "";
      for (const b of bytes) bin += String.fromCharCode(b);
      out.push(btoa(bin));
    }
    return out;
  }, names);
  return names.map((name, i) => ({
    name,
    mimeType: name.endsWith(".png") ? "image/png" : "image/jpeg",
    buffer: Buffer.from(encoded[i], "base64"),
  }));
}

async function choose_files(files) {
  await page.locator('[data-part="file-input"]').setInputFiles(files);
}

const upload_states = () =>
  page.locator('[data-part="upload-list"] li').evaluateAll((lis) => lis.map((li) => li.dataset.state));

async function open_tab(name) {
  await page.getByRole("tab", { name }).click();
}

describe("the photographer's evening", { skip: !real && "needs the real server (ZV_SERVER_BIN)" }, () => {
  let event_url;
  let event_id;

  it("shows first-run setup while the server has no account", async () => {
    // The server creates the local administrator at start, so the setup form is only reachable
    // with the status answer replaced.
    await page.route("**/api/auth/status", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: '{"needs_setup":true}' }),
    );
    await page.goto(`${server.base_url}/admin`);
    await page.getByText("ยินดีต้อนรับสู่ Brimvalent").waitFor();
    await page.getByText("การใช้งานครั้งแรก — สร้างบัญชีผู้ดูแล (ช่างภาพ) ก่อนเริ่มงานแรก").waitFor();
    assert.equal(await page.getByPlaceholder("studio-admin").getAttribute("minlength"), "3");
    assert.equal(await page.getByPlaceholder("อย่างน้อย 6 ตัวอักษร").getAttribute("minlength"), "6");
    await screenshot(page, "admin-setup");
    await page.unroute("**/api/auth/status");
  });

  it("signs in with the local administrator's credentials", async () => {
    const line = readFileSync(join(server.data_dir, "local-admin.txt"), "utf8").trim();
    const [username, password] = line.split(" / ");
    assert.equal(username, "studio");
    await page.goto(`${server.base_url}/admin`);
    await page.getByRole("heading", { name: "เข้าสู่ระบบ" }).waitFor();
    await screenshot(page, "admin-login");

    // A wrong password keeps the form and shows the server's reason.
    await page.getByLabel("ชื่อผู้ใช้").fill(username);
    await page.getByLabel("รหัสผ่าน").fill("wrong-password");
    await page.getByRole("button", { name: "เข้าสู่ระบบ" }).click();
    await page.locator('[data-sonner-toast][data-type="error"]').waitFor();
    assert.equal(await page.getByRole("heading", { name: "เข้าสู่ระบบ" }).count(), 1);

    await page.getByLabel("รหัสผ่าน").fill(password);
    await page.getByRole("button", { name: "เข้าสู่ระบบ" }).click();
    await page.getByText("สวัสดี studio").waitFor();
    await page.getByRole("heading", { name: "งานทั้งหมด" }).waitFor();
    // The server's import folder has an event of its own, so the empty list is only seen with
    // the list answer replaced.
    await page.route(EVENT_LIST, (route) => route.fulfill({ status: 200, contentType: "application/json", body: "[]" }));
    await page.reload();
    await page.getByText("ยังไม่มีงาน — สร้างงานแรกเลย").waitFor();
    await page.getByText("ตั้งชื่องาน วันแต่ง แล้วเราจะสร้างลิงก์ + QR + upload token ให้พร้อมใช้ทันที").waitFor();
    await screenshot(page, "admin-dashboard-empty");
    await page.unroute(EVENT_LIST);
    await page.reload();
    await page.locator('[data-part="event-card"]').first().waitFor();
  });

  it("creates an event", async () => {
    await page.getByRole("button", { name: "สร้างงานใหม่" }).first().click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("ระบบจะสร้างลิงก์สาธารณะ + QR + upload token ให้อัตโนมัติ").waitFor();
    const create = dialog.getByRole("button", { name: "สร้างงาน", exact: true });
    await dialog.getByLabel("ชื่องาน *").fill("   ");
    assert.equal(await create.isDisabled(), true, "a title of spaces only");
    await dialog.getByLabel("ชื่องาน *").fill(`  ${TITLE} `);
    await dialog.getByLabel("คู่สมรส A").fill("ข้าวปั้น");
    await dialog.getByLabel("คู่สมรส B").fill("ส้มโอ");
    await dialog.getByLabel("วันจัดงาน").fill("2025-02-14");
    await screenshot(page, "admin-create-dialog");
    await create.click();
    await toast(`สร้างงาน "${TITLE}" แล้ว`).waitFor();
    await dialog.waitFor({ state: "detached" });
    const card = page.locator('[data-part="event-card"]').filter({ hasText: TITLE });
    await card.waitFor();
    assert.match(await card.innerText(), /ข้าวปั้น ♥ ส้มโอ/);
    assert.match(await card.innerText(), /0\/0 รูป/);
    await dismiss_toasts();
    await screenshot(page, "admin-dashboard");

    // The import folder's event has neither names nor date; in one row with this one, both
    // cards still have the same height.
    await page.setViewportSize({ width: 1366, height: 860 });
    await page.locator('[data-part="event-card"]').nth(1).waitFor();
    const rows = await page.locator('[data-part="event-card"]').evaluateAll((cards) => {
      const by_top = new Map();
      for (const c of cards) {
        const top = c.parentElement.offsetTop; // layout position, not moved by the rise animation
        by_top.set(top, [...(by_top.get(top) ?? []), { text: c.innerText.split("\n")[0], height: c.offsetHeight }]);
      }
      return [...by_top.values()];
    });
    const shared = rows.filter((row) => row.length > 1);
    assert.ok(shared.length > 0, `at 1366 px two cards share a row: ${JSON.stringify(rows)}`);
    for (const row of shared) {
      assert.equal(new Set(row.map((c) => c.height)).size, 1, `cards of one row line up: ${JSON.stringify(row)}`);
    }
    await screenshot(page, "admin-dashboard-1366");
    await page.setViewportSize({ width: 1280, height: 800 });

    await card.click();
    await page.waitForURL(/\/admin\/events\/[^/]+$/);
    event_url = page.url();
    event_id = event_url.split("/").pop();
    await page.getByRole("tab", { name: "รูปและการอัปโหลด" }).waitFor();
    await page.getByRole("heading", { name: TITLE, level: 1 }).waitFor();
    await screenshot(page, "admin-event");
  });

  it("keeps the three tabs of the event page on a 360 px phone screen", async () => {
    await page.setViewportSize({ width: 360, height: 800 });
    try {
      await settled(page);
      // Inside the viewport is not enough: a tab list that scrolls sideways hides its last tab
      // under its own edge.
      const tabs = await page.getByRole("tab").evaluateAll((els) =>
        els.map((el) => {
          const r = el.getBoundingClientRect();
          const list = el.closest('[role="tablist"]');
          const box = list.getBoundingClientRect();
          return {
            name: el.textContent,
            left: Math.round(r.left),
            right: Math.round(r.right),
            visible_left: Math.max(0, Math.round(box.left)),
            visible_right: Math.min(360, Math.round(box.right)),
            clipped: el.scrollWidth > el.clientWidth,
            list_scrolls: list.scrollWidth > list.clientWidth,
          };
        }),
      );
      assert.deepEqual(
        tabs.map((t) => t.name),
        ["รูปและการอัปโหลด", "แชร์ & QR", "ตั้งค่า"],
      );
      assert.equal(tabs[0].list_scrolls, false, "the tab list fits without scrolling");
      for (const t of tabs) {
        assert.ok(t.left >= t.visible_left && t.right <= t.visible_right, `${t.name} in view: ${JSON.stringify(t)}`);
        assert.equal(t.clipped, false, `${t.name} shows its whole name`);
      }
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 360, "no sideways scrolling");
      await screenshot(page, "admin-event-tabs-360");
      await open_tab("ตั้งค่า");
      await page.getByText("ข้อมูลงาน", { exact: true }).waitFor();
      await open_tab("รูปและการอัปโหลด");
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  it("uploads a batch, leaving out the file that is not a photo, and shows it processed", async () => {
    const photos = await make_photos(["IMG_0001.jpg", "IMG_0002.JPG", "DSC_0003.png", "IMG_0004.jpeg"]);
    const notes = { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("not a photo") };
    const posts = [];
    page.on("request", (req) => {
      if (req.method() === "POST" && new URL(req.url()).pathname === `/api/events/${event_id}/photos`) posts.push(req);
    });
    // Every status a tile shows on the way, to report how processing went.
    await page.evaluate(() => {
      window.__seen_status = new Set();
      const note = () =>
        document.querySelectorAll('[data-part="photo-tile"]').forEach((el) => window.__seen_status.add(el.dataset.status));
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    await choose_files([photos[0], notes, ...photos.slice(1)]);
    await toast("ข้าม 1 ไฟล์ที่ไม่ใช่ jpg/png/webp").waitFor();
    await toast("อัปโหลด 4 รูป — กำลังประมวลผลให้พร้อมชม").waitFor({ timeout: 30_000 });
    assert.equal(posts.length, 4, "one request per photo");
    assert.deepEqual(await upload_states(), ["done", "done", "done", "done"]);

    const tiles = page.locator('[data-part="photo-tile"]');
    await page.waitForFunction(
      () => {
        const t = [...document.querySelectorAll('[data-part="photo-tile"]')];
        return t.length === 4 && t.every((el) => el.dataset.status === "ready");
      },
      null,
      { timeout: 90_000, polling: 250 },
    );
    await page.getByRole("heading", { name: "รูปทั้งหมด (4)" }).waitFor();
    await page.locator('[data-part="event-pills"]').getByText("พร้อมชม").waitFor();
    await page.waitForFunction(() => /พร้อมชม\s*4/.test(document.querySelector('[data-part="event-pills"]')?.textContent ?? ""));
    // Thumbnails are real images.
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-part="photo-tile"] img')].every((img) => img.complete && img.naturalWidth > 0),
    );
    assert.equal(await tiles.count(), 4);
    console.log(`tile states seen: ${(await page.evaluate(() => [...window.__seen_status])).join(", ")}`);
    await dismiss_toasts();
    await screenshot(page, "admin-event-photos", { fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await screenshot(page, "admin-event-phone", { fullPage: true });
    await page.setViewportSize({ width: 1280, height: 800 });

    // The dashboard card now has a cover and the counts.
    await page.getByRole("link", { name: "งานทั้งหมด" }).click();
    const card = page.locator('[data-part="event-card"]').filter({ hasText: TITLE });
    await card.getByText("4/4 รูป").waitFor();
    await page.waitForFunction(
      (title) => [...document.querySelectorAll('[data-part="event-card"] img')].some((i) => i.alt === title && i.naturalWidth > 0),
      TITLE,
    );
    await screenshot(page, "admin-dashboard-covers");
    await page.goto(event_url);
    await page.getByRole("tab", { name: "รูปและการอัปโหลด" }).waitFor();
  });

  it("marks the rest of a batch failed when the server refuses the second file, with one error", async () => {
    const photos = await make_photos(["late-1.jpg", "late-2.jpg", "late-3.jpg"]);
    const sent = [];
    const refused = "late-2.jpg ใหญ่เกิน 400MB — ตัดไฟล์ใหญ่ออกก่อนอัปโหลด";
    await page.route(
      (url) => url.pathname === `/api/events/${event_id}/photos`,
      async (route) => {
        if (route.request().method() !== "POST") return route.continue();
        sent.push(route.request().postDataBuffer()?.includes(Buffer.from("late-2.jpg")) ? "late-2.jpg" : "other");
        if (sent.length === 2) {
          return route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify({ error: refused }) });
        }
        return route.continue();
      },
    );
    await choose_files(photos);
    await toast(refused).waitFor({ timeout: 30_000 });
    await page.waitForTimeout(500); // the toast's entrance, for the screenshot
    await page.waitForFunction(() => !document.querySelector('[data-part="upload-list"] [data-state="sending"]'));
    assert.deepEqual(await upload_states(), ["done", "failed", "failed"]);
    assert.deepEqual(sent, ["other", "late-2.jpg"], "the third file is never sent");
    assert.equal(await page.locator('[data-sonner-toast][data-type="error"]').count(), 1);
    assert.equal(await page.locator('[data-sonner-toast][data-type="success"]').count(), 0);
    await screenshot(page, "admin-upload-failed");
    await page.unroute((url) => url.pathname === `/api/events/${event_id}/photos`);
    await dismiss_toasts();
    await page.getByRole("heading", { name: "รูปทั้งหมด (5)" }).waitFor({ timeout: 15_000 });
  });

  it("shares the gallery: QR code of the gallery address, copied link and command, renewed token", async () => {
    await open_tab("แชร์ & QR");
    const link = (await page.locator('[data-part="gallery-link"]').innerText()).trim();
    const slug = link.match(/\/e\/([^/]+)\/$/)?.[1];
    assert.ok(slug, link);
    assert.equal(link, `${server.base_url}/e/${slug}/`);
    await page.getByText("(ตอนนี้เปิดสาธารณะ จะใส่ PIN ได้ที่แท็บตั้งค่า)").waitFor();

    const qr = page.getByAltText("QR code");
    await page.waitForFunction(() => {
      const img = document.querySelector('img[alt="QR code"]');
      return img && img.complete && img.naturalWidth > 0;
    });
    const reply = await page.request.get(new URL(await qr.getAttribute("src"), server.base_url).href);
    assert.equal(reply.status(), 200);
    const png = await reply.body();
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    const png_path = join(work, "qr.png");
    writeFileSync(png_path, png);
    const decoded = execFileSync("zbarimg", ["--raw", "-q", png_path], { encoding: "utf8" }).trim();
    assert.equal(decoded, link);

    const command_block = page.locator('[data-part="uploader-command"]');
    const command = await command_block.innerText();
    const old_token = command.match(/--token (\S+)/)?.[1];
    assert.ok(old_token, command);
    assert.match(command, new RegExp(`--server ${server.base_url.replace(/[.]/g, "\\.")} \\\\`));
    assert.match(command, new RegExp(`--event ${event_id} \\\\`));

    await page.getByRole("button", { name: "คัดลอกคำสั่ง" }).click();
    await toast("คัดลอกคำสั่งแล้ว").waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command.trim());
    await page.getByRole("button", { name: "คัดลอก", exact: true }).click();
    await toast("คัดลอกลิงก์แล้ว").waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
    await dismiss_toasts();
    await screenshot(page, "admin-share", { fullPage: true });

    await page.getByRole("button", { name: "สร้าง token ใหม่" }).click();
    await toast("สร้าง token ใหม่แล้ว (token เดิมใช้ไม่ได้ทันที)").waitFor();
    await page.waitForFunction(
      (old) => !document.querySelector('[data-part="uploader-command"]').textContent.includes(`--token ${old}`),
      old_token,
    );
    const new_token = (await command_block.innerText()).match(/--token (\S+)/)?.[1];
    assert.match(new_token, /^[0-9a-f]{64}$/);
    assert.notEqual(new_token, old_token);
    await dismiss_toasts();
  });

  it("edits the settings: slug in lower case, PIN, face search off and on", async () => {
    await open_tab("ตั้งค่า");
    const save = page.getByRole("button", { name: "บันทึก", exact: true });
    assert.equal(await save.isDisabled(), true, "nothing changed yet");

    const pin = page.getByLabel("PIN (เว้นว่าง = สาธารณะ)");
    await pin.fill("2468");
    assert.equal(await save.isDisabled(), false);
    await pin.fill("");
    assert.equal(await save.isDisabled(), true, "a change undone");

    const slug = page.getByLabel("ลิงก์ (slug)");
    await slug.fill("");
    await slug.pressSequentially("Evening-Party");
    assert.equal(await slug.inputValue(), "evening-party");
    await pin.fill("2468");
    await screenshot(page, "admin-settings", { fullPage: true });
    await save.click();
    await toast("บันทึกการตั้งค่าแล้ว").waitFor();
    // The server keeps letters and digits of a word only; the form shows the slug it stored.
    await page.getByRole("link", { name: "/e/eveningparty" }).waitFor();
    assert.equal(await slug.inputValue(), "eveningparty");
    await page.waitForFunction(() => document.querySelector("form button[type=submit]")?.disabled === true);
    await dismiss_toasts();

    // Face search off: the server drops the face data and the page drops the face count.
    const pills = page.locator('[data-part="event-pills"]');
    await pills.getByText("หน้า").waitFor();
    await page.getByRole("switch", { name: "ค้นหาด้วยใบหน้า" }).click();
    await page.getByText("ปิด — ลบข้อมูลใบหน้าทั้งหมดของงานนี้").waitFor();
    await save.click();
    await toast("บันทึกการตั้งค่าแล้ว").waitFor();
    await pills.getByText("หน้า").waitFor({ state: "detached" });
    await dismiss_toasts();
    await page.getByRole("switch", { name: "ค้นหาด้วยใบหน้า" }).click();
    await page.getByText("เปิด — แขกถ่ายเซลฟี่หารูปตัวเองได้").waitFor();
    await save.click();
    await toast("บันทึกการตั้งค่าแล้ว").waitFor();
    await pills.getByText("หน้า").waitFor();
    await dismiss_toasts();

    await open_tab("แชร์ & QR");
    await page.getByText("(งานนี้ล็อกด้วย PIN: 2468)").waitFor();
    assert.equal((await page.locator('[data-part="gallery-link"]').innerText()).trim(), `${server.base_url}/e/eveningparty/`);
  });

  it("downloads the whole event as a ZIP of the originals", async () => {
    await open_tab("ตั้งค่า");
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      page.getByRole("link", { name: "ดาวน์โหลดทั้งงาน (.zip)" }).click(),
    ]);
    const zip = join(work, "event.zip");
    await download.saveAs(zip);
    execFileSync("unzip", ["-tq", zip]);
    const names = execFileSync("unzip", ["-Z1", zip], { encoding: "utf8" }).trim().split("\n").sort();
    // The refused file of the failed batch never arrived; the one before it did.
    assert.deepEqual(names, ["DSC_0003.png", "IMG_0001.jpg", "IMG_0002.JPG", "IMG_0004.jpeg", "late-1.jpg"]);
  });

  it("deletes a photo", async () => {
    await open_tab("รูปและการอัปโหลด");
    const tile = page.locator('[data-part="photo-tile"]').first();
    await tile.hover();
    await tile.getByRole("button", { name: "ลบรูป" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("ไฟล์ต้นฉบับและข้อมูลใบหน้าของรูปนี้จะถูกลบถาวร").waitFor();
    await screenshot(page, "admin-delete-photo");
    await dialog.getByRole("button", { name: "ลบถาวร" }).click();
    await toast("ลบรูปแล้ว").waitFor();
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("heading", { name: "รูปทั้งหมด (4)" }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll('[data-part="photo-tile"]').length === 4);
    await dismiss_toasts();
  });

  it("deletes the event and lands on the dashboard without it", async () => {
    await open_tab("ตั้งค่า");
    await page.getByText("ลบงานนี้พร้อมรูปทั้งหมด (4 รูป) — การกระทำนี้ย้อนกลับไม่ได้").waitFor();
    await page.getByRole("button", { name: "ลบงานนี้ถาวร" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText(`ลบงาน "${TITLE}" ถาวร?`).waitFor();
    await dialog.getByText("รูป 4 ใบ ไฟล์ต้นฉบับ และข้อมูลใบหน้าทั้งหมดจะถูกลบ ย้อนกลับไม่ได้").waitFor();
    await screenshot(page, "admin-delete-event");
    await dialog.getByRole("button", { name: "ใช่ ลบเลย" }).click();
    await toast(`ลบงาน "${TITLE}" แล้ว`).waitFor();
    await page.waitForURL(`${server.base_url}/admin`);
    await page.locator('[data-part="event-card"]').first().waitFor();
    await page.locator('[data-part="event-card"]').filter({ hasText: TITLE }).waitFor({ state: "detached" });

    // The old address now says so.
    await page.goto(event_url);
    await page.getByText("ไม่พบงานนี้").waitFor({ timeout: 15_000 });
    await screenshot(page, "admin-event-missing");
    await page.getByRole("link", { name: "กลับไปรายการงาน" }).click();
    await page.waitForURL(`${server.base_url}/admin`);
  });

  it("signs out back to the sign-in form", async () => {
    await settled(page);
    await page.getByTitle("ออกจากระบบ").click();
    await page.getByRole("heading", { name: "เข้าสู่ระบบ" }).waitFor();
    const me = await page.request.get(`${server.base_url}/api/auth/me`);
    assert.equal(me.status(), 401);
    assert.deepEqual(errors, []);
  });
});
