// Browser tests of the guest screens against the real server with real data: events made through
// the admin API, generated photos uploaded and processed by the server, the generated face models
// in its data folder. Needs ZV_SERVER_BIN (the README's test command sets it); skipped otherwise.
//
// Screenshots of every state go to test-artifacts/screenshots/guest-*-{desktop,phone}.png.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { WEB_DIR, collect_page_errors, launch_browser, screenshot, settled, start_server } from "./harness.mjs";

const REPO = resolve(WEB_DIR, "..");
const PYTHON = "/usr/bin/python3"; // Debian's, with python3-onnx and numpy
const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 800 };

const NO_FACE_TEXT = "ไม่พบใบหน้าในรูป — ลองถ่ายเซลฟี่หน้าตรง แสงสว่าง ไม่มีอะไรบังใบหน้า";
const CAMERA_FAILED_TEXT = "เปิดกล้องไม่ได้ — อนุญาตการเข้าถึงกล้องในเบราว์เซอร์ หรือใช้ปุ่มอัปโหลดรูปแทน";

let server;
let browser;
let work;
let cookie; // the administrator's session
const events = {}; // name → event object
const ids = {}; // event name → { file name → photo id }

// ---------------------------------------------------------------------------------------------
// Talking to the server as the photographer.

async function admin(method, path, body) {
  const init = { method, headers: { cookie } };
  if (body instanceof FormData) init.body = body;
  else if (body !== undefined) {
    init.headers["content-type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(`${server.base_url}${path}`, init);
  const text = await res.text();
  assert.ok(res.ok, `${method} ${path}: ${res.status} ${text}`);
  return text === "" ? undefined : JSON.parse(text);
}

async function sign_in() {
  const file = join(server.data_dir, "local-admin.txt");
  for (let i = 0; i < 100 && !existsSync(file); i++) await new Promise((r) => setTimeout(r, 100));
  const [username, password] = readFileSync(file, "utf8").trim().split(" / ");
  const res = await fetch(`${server.base_url}/api/auth/login`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ username, password }),
  });
  assert.equal(res.status, 200, await res.text());
  const session = res.headers.getSetCookie().find((c) => c.startsWith("zelvora_session="));
  assert.ok(session, "no session cookie");
  cookie = session.split(";")[0];
}

async function upload(event, names) {
  for (const name of names) {
    const form = new FormData();
    form.append("file", new Blob([readFileSync(join(work, name))], { type: "image/jpeg" }), name);
    await admin("POST", `/api/events/${event.id}/photos`, form);
  }
}

/** Waits until the server has processed every photo of the event, faces included. */
async function processed(event, count) {
  const deadline = Date.now() + 90_000;
  for (;;) {
    const e = await admin("GET", `/api/events/${event.id}`);
    const faces_ready = !e.face_enabled || e.faces_done === e.ready;
    if (e.total === count && e.ready === count && e.pending === 0 && faces_ready) break;
    if (Date.now() >= deadline) {
      const list = await admin("GET", `/api/events/${event.id}/photos?limit=500`);
      const states = list.items.map((p) => `${p.filename}: ${p.status}/${p.face_status}`).join(", ");
      const errors = server.output(Infinity).split("\n").filter((l) => l.startsWith("[error"));
      assert.fail(`photos not processed: ${JSON.stringify(e)}\n${states}\nserver errors:\n${errors.join("\n")}`);
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  const list = await admin("GET", `/api/events/${event.id}/photos?limit=500`);
  ids[event.name] = Object.fromEntries(list.items.map((p) => [p.filename, p.id]));
}

async function face_engine_ready(event) {
  const deadline = Date.now() + 60_000;
  while (!(await (await fetch(`${server.base_url}/api/g/${event.slug}/info`)).json()).face_enabled) {
    assert.ok(Date.now() < deadline, "the face engine never became ready");
    await new Promise((r) => setTimeout(r, 200));
  }
}

// ---------------------------------------------------------------------------------------------
// Pages.

async function new_page(viewport = DESKTOP) {
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  await page.route(/^https:\/\/fonts\.(googleapis|gstatic)\.com\//, (route) => route.abort("namenotresolved"));
  return page;
}

/** Screenshots of the page as it is, on the desktop and on a phone-sized viewport. */
async function shots(page, name, { full = false } = {}) {
  const size = page.viewportSize();
  await page.setViewportSize(DESKTOP);
  await page.waitForTimeout(400);
  await screenshot(page, `guest-${name}-desktop`, { fullPage: full });
  await page.setViewportSize(PHONE);
  await page.waitForTimeout(400);
  await screenshot(page, `guest-${name}-phone`, { fullPage: full });
  await page.setViewportSize(size);
  await page.waitForTimeout(200);
}

const toast = (page, text) => page.locator("[data-sonner-toast]", { hasText: text });
const tiles = (page) => page.locator('[data-part="photo-grid"] button');
const position = (page) => page.locator('[data-part="lightbox-position"]');

async function open_gallery(page, slug) {
  await page.goto(`${server.base_url}/e/${slug}`);
  await page.locator('[data-part="gallery"]').waitFor();
  await settled(page);
}

/** Reads a ZIP archive's central directory, checking each member against its local header and CRC. */
function zip_members(buf) {
  const eocd = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  assert.ok(eocd >= 0, "no end of central directory record");
  const count = buf.readUInt16LE(eocd + 10);
  let at = buf.readUInt32LE(eocd + 16);
  const members = [];
  for (let i = 0; i < count; i++) {
    assert.equal(buf.readUInt32LE(at), 0x02014b50, "central directory record");
    const crc = buf.readUInt32LE(at + 16);
    const size = buf.readUInt32LE(at + 24);
    const name_len = buf.readUInt16LE(at + 28);
    const extra_len = buf.readUInt16LE(at + 30);
    const comment_len = buf.readUInt16LE(at + 32);
    const local = buf.readUInt32LE(at + 42);
    const name = buf.subarray(at + 46, at + 46 + name_len).toString("utf8");
    assert.equal(buf.readUInt32LE(local), 0x04034b50, `local header of ${name}`);
    const data_at = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
    const data = buf.subarray(data_at, data_at + size);
    assert.equal(crc32(data), crc, `CRC of ${name}`);
    members.push({ name, data });
    at += 46 + name_len + extra_len + comment_len;
  }
  return members;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(data) {
  let c = 0xffffffff;
  for (const byte of data) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// ---------------------------------------------------------------------------------------------

const SKIP = process.env.ZV_SERVER_BIN ? false : "needs the real server: set ZV_SERVER_BIN";

describe("guest screens", { skip: SKIP }, () => {
  before(async () => {
    work = mkdtempSync(join(tmpdir(), "zv-guest-e2e-"));
    execFileSync(PYTHON, [join(REPO, "scripts", "make_test_models.py"), join(work, "models")]);
    execFileSync(PYTHON, [join(WEB_DIR, "e2e", "guest_fixtures.py"), work]);
    server = await start_server({ models_dir: join(work, "models") });
    browser = await launch_browser({
      args: [
        "--use-fake-device-for-media-stream",
        "--use-fake-ui-for-media-stream",
        `--use-file-for-fake-video-capture=${join(work, "camera.y4m")}`,
      ],
    });
    await sign_in();
    const make = async (name, body) => (events[name] = { ...(await admin("POST", "/api/events", body)), name });
    await make("open", {
      title: "งานแต่งแอนกับเบน",
      partner_a: "แอน",
      partner_b: "เบน",
      event_date: "2025-02-14",
      face_enabled: true,
    });
    await make("locked", { title: "งานเลี้ยงปิด", partner_a: "ใหม่", pin: "2468", face_enabled: false });
    await make("empty", { title: "งานที่ยังไม่มีรูป" });
    await upload(events.open, ["photo-1.jpg", "photo-2.jpg", "photo-3.jpg", "photo-4.jpg", "photo-5.jpg", "photo-6.jpg"]);
    await upload(events.locked, ["photo-2.jpg", "photo-4.jpg"]);
    await face_engine_ready(events.open);
    await processed(events.open, 6);
    await processed(events.locked, 2);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("shows the not-found view for an unknown gallery", async () => {
    const page = await new_page();
    await page.goto(`${server.base_url}/e/no-such-wedding`);
    await page.getByRole("heading", { name: "ไม่พบงานนี้" }).waitFor();
    await page.getByText("ลิงก์อาจพิมพ์ผิด หรืองานถูกปิดไปแล้ว").waitFor();
    assert.equal(await page.getByRole("link", { name: "กลับหน้าแรก" }).getAttribute("href"), "/");
    assert.equal(await page.title(), "Brimvalent");
    await shots(page, "not-found");
    await page.close();
  });

  it("keeps a gallery with a PIN behind the gate until the right PIN is given", async () => {
    const page = await new_page(PHONE);
    const errors = collect_page_errors(page);
    let unlocks = 0;
    page.on("request", (r) => r.url().endsWith("/unlock") && unlocks++);
    await page.goto(`${server.base_url}/e/${events.locked.slug}`);
    const gate = page.locator('[data-part="pin-gate"]');
    await gate.getByText("งานนี้ตั้งรหัส PIN กันคนนอก — ใส่รหัสที่ได้จากคู่สมรสหรือโต๊ะลงทะเบียน").waitFor();
    await gate.getByRole("heading", { name: "งานเลี้ยงปิด" }).waitFor();
    const field = page.getByPlaceholder("PIN");
    assert.equal(await field.evaluate((el) => el === document.activeElement), true, "PIN field not focused");
    assert.equal(await field.getAttribute("inputmode"), "numeric");
    await shots(page, "pin-gate");

    // Only spaces: nothing is sent.
    await field.fill("   ");
    await field.press("Enter");
    await page.waitForTimeout(300);
    assert.equal(unlocks, 0);

    // A wrong PIN: the server's message, and the card shakes sideways.
    await page.evaluate(() => {
      window.__shake = [];
      const card = document.querySelector('[data-part="pin-gate"]');
      const t0 = performance.now();
      const tick = () => {
        window.__shake.push(new DOMMatrix(getComputedStyle(card).transform).m41);
        if (performance.now() - t0 < 5000) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    await field.fill("1111");
    await field.press("Enter");
    await toast(page, "PIN ไม่ถูกต้อง").waitFor();
    await page.waitForTimeout(1200);
    const xs = await page.evaluate(() => window.__shake);
    assert.ok(Math.min(...xs) < -8 && Math.max(...xs) > 8, `shake offsets ${Math.min(...xs)}..${Math.max(...xs)}`);
    assert.equal(xs.at(-1), 0);
    await screenshot(page, "guest-pin-wrong-phone");

    // The right one, as typed with spaces around it: the gallery opens.
    await field.fill(" 2468 ");
    await field.press("Enter");
    await toast(page, "ปลดล็อกสำเร็จ").waitFor();
    await page.locator('[data-part="gallery"]').waitFor();
    await tiles(page).nth(1).waitFor();
    assert.equal(await tiles(page).count(), 2);

    // Face search is off for this event: its tab cannot be chosen.
    const me = page.getByRole("tab", { name: "หารูปตัวเอง" });
    assert.equal(await me.isDisabled(), true);
    await me.click({ force: true });
    assert.equal(await page.getByRole("tab", { name: "แกลเลอรี" }).getAttribute("aria-selected"), "true");
    await page.waitForTimeout(800);
    await shots(page, "pin-unlocked");

    // The unlock lasts for this visit only; the cookie alone still lets the files through.
    await page.reload();
    await page.locator('[data-part="pin-gate"]').waitFor();
    const thumb = await page.evaluate(
      (id) => fetch(`/api/photos/${id}/file?variant=thumb`).then((r) => r.status),
      ids.locked["photo-2.jpg"],
    );
    assert.equal(thumb, 200);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("shows the gallery with its header, placeholders while loading, and the empty state", async () => {
    const page = await new_page();
    const errors = collect_page_errors(page);
    // Hold the first photo list back a moment to see the placeholders.
    let held = false;
    await page.route(/\/api\/g\/[^/]+\/photos/, async (route) => {
      if (!held) {
        held = true;
        await new Promise((r) => setTimeout(r, 2_500));
      }
      await route.continue();
    });
    await page.goto(`${server.base_url}/e/${events.open.slug}`);
    await page.locator('[data-part="placeholders"]').waitFor();
    assert.equal(await page.locator('[data-part="placeholders"] > *').count(), 12);
    await settled(page);
    await shots(page, "gallery-loading");
    await tiles(page).nth(5).waitFor();
    await page.unroute(/\/api\/g\/[^/]+\/photos/);

    const header = page.locator("header");
    for (const text of ["Wedding Gallery", "งานแต่งแอนกับเบน", "แอน ♥ เบน", "14 กุมภาพันธ์ 2568"]) {
      await header.getByText(text, { exact: true }).waitFor();
    }
    assert.match(await page.locator('[data-part="photo-count"]').innerText(), /^\s*6\s*รูป\s*$/);
    assert.equal(await page.title(), "งานแต่งแอนกับเบน — Brimvalent");
    assert.equal(await tiles(page).count(), 6);
    // Newest first, each a lazily loaded thumbnail with its room reserved.
    const imgs = await page.locator('[data-part="photo-grid"] img').evaluateAll((list) =>
      list.map((img) => ({ alt: img.alt, src: img.getAttribute("src"), loading: img.loading, ratio: img.style.aspectRatio })),
    );
    assert.deepEqual(
      imgs.map((i) => i.alt),
      ["photo-6.jpg", "photo-5.jpg", "photo-4.jpg", "photo-3.jpg", "photo-2.jpg", "photo-1.jpg"],
    );
    for (const img of imgs) {
      assert.equal(img.src, `/api/photos/${ids.open[img.alt]}/file?variant=thumb`);
      assert.equal(img.loading, "lazy");
      assert.equal(img.ratio, "640 / 480");
    }
    await page.waitForTimeout(800);
    await shots(page, "gallery", { full: true });

    // More ready photos than one list holds: the count is the server's total, and the live pill
    // stays on between polls.
    await page.route(/\/api\/g\/[^/]+\/photos/, async (route) => {
      const res = await route.fetch();
      await route.fulfill({ response: res, json: { ...(await res.json()), total: 1234 } });
    });
    await page.locator('[data-part="photo-count"]').filter({ hasText: "1,234" }).waitFor({ timeout: 12_000 });
    await page.waitForTimeout(1_000);
    assert.equal(await page.locator('[data-part="live"]').isVisible(), true);
    await page.close();

    const empty = await new_page(PHONE);
    await open_gallery(empty, events.empty.slug);
    await empty.getByText("ยังไม่มีรูปในแกลเลอรี").waitFor();
    await empty.getByText("ช่างภาพกำลังถ่ายและอัปโหลดอยู่ — พักดื่มน้ำแป๊บเดียว แล้วรีเฟรชดูได้เลย รูปจะขึ้นเอง").waitFor();
    await shots(empty, "empty");
    await empty.close();
    assert.deepEqual(errors, []);
  });

  it("counts photos that arrive while the gallery is open, and lets the notice go", async () => {
    const page = await new_page(PHONE);
    await open_gallery(page, events.open.slug);
    await tiles(page).nth(5).waitFor();
    const notice = page.locator('[data-part="new-photos"]');

    // The three arrive together: the gallery's polls fail (it keeps its list) until all three
    // are processed, so that one poll brings them all.
    const photos_api = /\/api\/g\/[^/]+\/photos/;
    await page.route(photos_api, (route) => route.abort("failed"));
    await upload(events.open, ["extra-1.jpg", "extra-2.jpg", "extra-3.jpg"]);
    await processed(events.open, 9);
    await page.unroute(photos_api);
    await notice.filter({ hasText: "มีรูปใหม่ +3 รูป — กดดู" }).waitFor({ timeout: 15_000 });
    assert.equal(await tiles(page).count(), 9);
    assert.match(await page.locator('[data-part="photo-count"]').innerText(), /^\s*9\s*รูป\s*$/);
    await page.waitForTimeout(500);
    await shots(page, "new-photos");
    // Left alone, it goes six seconds after its count last changed.
    await notice.waitFor({ state: "detached", timeout: 8_000 });

    await upload(events.open, ["extra-4.jpg"]);
    await processed(events.open, 10);
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await notice.filter({ hasText: "มีรูปใหม่ +1 รูป — กดดู" }).waitFor({ timeout: 15_000 });
    await notice.click();
    await notice.waitFor({ state: "detached" });
    await page.waitForFunction(() => window.scrollY === 0);
    await page.close();
  });

  it("shows a photo full screen, moves with keys and buttons, stops at the ends and closes", async () => {
    const page = await new_page();
    await open_gallery(page, events.open.slug);
    await tiles(page).nth(9).waitFor();
    const count = await tiles(page).count();
    const names = await page.locator('[data-part="photo-grid"] img').evaluateAll((l) => l.map((i) => i.alt));
    const box = page.locator('[data-part="lightbox"]');
    const photo = () => box.locator('[data-part="lightbox-photo"]').last();

    await tiles(page).first().click();
    await box.waitFor();
    assert.equal(await position(page).innerText(), `1 / ${count} · กด ← → เพื่อเลื่อนดู หรือลากรูปลงเพื่อปิด`);
    assert.equal(await box.getByText(names[0], { exact: true }).count(), 1);
    await box.getByText(/^640×480 · \d+ KB$/).waitFor();
    const download = box.getByTitle("ดาวน์โหลดไฟล์ต้นฉบับ");
    assert.equal(await download.getAttribute("href"), `/api/photos/${ids.open[names[0]]}/file?variant=orig`);
    assert.equal(await download.getAttribute("download"), names[0]);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).overflow), "hidden");
    assert.equal(await box.getByRole("button", { name: "ก่อนหน้า" }).count(), 0);
    await page.keyboard.press("ArrowLeft"); // nothing before the first
    await page.waitForTimeout(300);
    assert.match(await position(page).innerText(), /^1 \//);
    await page.waitForTimeout(400);
    await shots(page, "lightbox");

    await page.keyboard.press("ArrowRight");
    await page.waitForFunction(() => document.querySelector('[data-part="lightbox-position"]').innerText.startsWith("2 /"));
    assert.equal(await photo().getAttribute("src"), `/api/photos/${ids.open[names[1]]}/file?variant=web`);
    await box.getByRole("button", { name: "ถัดไป" }).click();
    await page.waitForFunction(() => document.querySelector('[data-part="lightbox-position"]').innerText.startsWith("3 /"));
    await box.getByRole("button", { name: "ก่อนหน้า" }).click();
    await page.waitForFunction(() => document.querySelector('[data-part="lightbox-position"]').innerText.startsWith("2 /"));
    for (let i = 2; i < count; i++) await page.keyboard.press("ArrowRight");
    await page.waitForFunction(
      (n) => document.querySelector('[data-part="lightbox-position"]').innerText.startsWith(`${n} /`),
      count,
    );
    // On the last photo: no next button, and the right arrow does nothing.
    assert.equal(await box.getByRole("button", { name: "ถัดไป" }).count(), 0);
    await page.keyboard.press("ArrowRight");
    await page.waitForTimeout(300);
    assert.match(await position(page).innerText(), new RegExp(`^${count} / ${count} `));
    await page.keyboard.press("Escape");
    await box.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).overflow), "visible");

    // The close button, and a click on the dark backdrop.
    await tiles(page).nth(2).click();
    await box.waitFor();
    await box.getByTitle("ปิด (Esc)").click();
    await box.waitFor({ state: "detached" });
    await tiles(page).nth(2).click();
    await box.waitFor();
    await page.mouse.click(150, 420);
    await box.waitFor({ state: "detached" });
    await page.close();
  });

  it("closes the viewer when the photo is dragged far enough, and springs back otherwise", async () => {
    const page = await new_page(PHONE);
    await open_gallery(page, events.open.slug);
    await tiles(page).first().click();
    const box = page.locator('[data-part="lightbox"]');
    await box.waitFor();
    await page.waitForTimeout(500);
    const img = await box.locator('[data-part="lightbox-photo"]').boundingBox();
    const x = img.x + img.width / 2;
    const y = img.y + img.height / 2;
    const drag = page.locator('[data-part="lightbox-drag"]');
    const hint = box.getByText("ปล่อยเพื่อปิด");

    // Slowly 60 px down, held still, released: it stays open and comes back.
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let i = 1; i <= 12; i++) {
      await page.mouse.move(x, y + i * 5);
      await page.waitForTimeout(40);
    }
    await page.waitForTimeout(300);
    await page.mouse.up();
    await page.waitForTimeout(900);
    assert.equal(await box.count(), 1);
    const rest = await drag.evaluate((el) => new DOMMatrix(getComputedStyle(el).transform).m42);
    assert.ok(Math.abs(rest) < 1, `photo left at ${rest}px`);

    // 200 px down: shrunk, faded, the hint shown; released, the viewer closes.
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let i = 1; i <= 20; i++) {
      await page.mouse.move(x, y + i * 10);
      await page.waitForTimeout(30);
    }
    await page.waitForTimeout(200);
    const held = await drag.evaluate((el) => {
      const s = getComputedStyle(el);
      return { scale: new DOMMatrix(s.transform).a, opacity: Number(s.opacity) };
    });
    assert.ok(held.scale < 0.92 && held.scale > 0.86, `scale ${held.scale}`);
    assert.ok(held.opacity < 0.5 && held.opacity > 0.25, `opacity ${held.opacity}`);
    assert.equal(Number(await hint.evaluate((el) => getComputedStyle(el).opacity)), 1);
    await screenshot(page, "guest-lightbox-drag-phone");
    await page.mouse.up();
    await box.waitFor({ state: "detached" });
    await page.close();
  });

  it("finds the guest's photos from a chosen selfie and downloads them as a ZIP", async () => {
    const page = await new_page();
    const errors = collect_page_errors(page);
    await open_gallery(page, events.open.slug);
    await page.getByRole("tab", { name: "หารูปตัวเอง" }).click();
    const area = page.locator('[data-part="drop-area"]');
    await area.getByText("ลากรูปมาวางที่นี่ หรือ").waitFor();
    await page.getByText("รูปเซลฟี่ใช้เฉพาะการค้นหาเท่านั้น ไม่ถูกบันทึกลงเซิร์ฟเวอร์").waitFor();
    await page.getByText("ถ่ายเซลฟี่หรือเลือกรูปที่มีหน้าคุณ แล้วระบบจะหารูปทั้งหมดในงานที่คุณอยู่ในเฟรม").waitFor();
    await page.waitForTimeout(400);
    await shots(page, "selfie-idle");

    // A PDF dropped on the area is refused and the area stays as it was.
    await area.evaluate((el) => {
      const dt = new DataTransfer();
      dt.items.add(new File(["%PDF-1.4"], "card.pdf", { type: "application/pdf" }));
      el.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await toast(page, "กรุณาเลือกไฟล์รูปภาพ").waitFor();
    assert.equal(await area.getByRole("button", { name: "เลือกจากคลังรูป" }).count(), 1);

    const choose = async (name) => {
      const chooser = page.waitForEvent("filechooser");
      await page.getByRole("button", { name: "เลือกจากคลังรูป" }).click();
      await (await chooser).setFiles(join(work, name));
      await page.locator('[data-part="selfie-preview"]').waitFor();
    };

    await choose("selfie-red.jpg");
    await page.waitForTimeout(300);
    await shots(page, "selfie-ready");
    await page.getByRole("button", { name: "ค้นหาเลย" }).click();
    const done = page.locator('[data-part="search-done"]');
    await done.waitFor({ timeout: 30_000 });
    const found = await done.locator("[data-photo-id]").evaluateAll((l) => l.map((a) => a.dataset.photoId));
    const red = ["photo-1.jpg", "photo-2.jpg", "photo-5.jpg"].map((n) => ids.open[n]);
    assert.deepEqual([...found].sort(), [...red].sort());
    assert.match((await done.locator('[data-part="found-heading"]').innerText()).replace(/\s+/g, " "), /^เจอรูปของคุณ 3 รูป 🎉$/);
    const first = done.locator("a[data-photo-id]").first();
    assert.equal(await first.getAttribute("target"), "_blank");
    assert.equal(await first.getAttribute("href"), `/api/photos/${found[0]}/file?variant=web`);
    assert.equal(await first.locator("img").getAttribute("alt"), "match");
    await page.waitForTimeout(1200); // the badges have counted up
    for (const text of await done.locator('[data-part="score"]').allInnerTexts()) {
      const p = Number(text.replace("%", ""));
      assert.ok(text.endsWith("%") && p >= 35 && p <= 99, `score badge ${text}`);
    }
    await shots(page, "selfie-found", { full: true });

    const download = page.waitForEvent("download");
    await done.getByRole("button", { name: "ดาวน์โหลด 3 รูป (.zip)" }).click();
    const file = await download;
    assert.equal(file.suggestedFilename(), "my-photos.zip");
    const zip = readFileSync(await file.path());
    const members = zip_members(zip);
    const name_of = Object.fromEntries(Object.entries(ids.open).map(([n, id]) => [id, n]));
    assert.deepEqual(
      members.map((m) => m.name),
      found.map((id) => name_of[id]),
    );
    for (const m of members) assert.equal(m.data.subarray(0, 2).toString("hex"), "ffd8", `${m.name} is no JPEG`);

    // A picture without a face: the server's message and nothing to download.
    await done.getByRole("button", { name: "ค้นหาใหม่" }).click();
    await choose("no-face.jpg");
    await page.getByRole("button", { name: "ค้นหาเลย" }).click();
    await done.getByText("ยังไม่พบรูปที่คล้ายกัน", { exact: true }).waitFor({ timeout: 30_000 });
    await done.getByText(NO_FACE_TEXT).waitFor();
    assert.equal(await done.getByRole("button", { name: /ดาวน์โหลด/ }).count(), 0);
    await shots(page, "selfie-no-face");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("takes a selfie with the camera: mirrored square, tracks stopped, photos found", async () => {
    const page = await new_page(PHONE);
    // Every stream the page opens, to check that the camera stops the ones it leaves.
    await page.addInitScript(() => {
      window.__streams = [];
      const gum = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = async (c) => {
        window.__constraints = c;
        const s = await gum(c);
        window.__streams.push(s);
        return s;
      };
    });
    await open_gallery(page, events.open.slug);
    await page.getByRole("tab", { name: "หารูปตัวเอง" }).click();
    await page.getByRole("button", { name: "ถ่ายเซลฟี่" }).click();
    const camera = page.locator('[data-part="camera"]');
    await camera.getByText("ถ่ายเซลฟี่เพื่อค้นหา").waitFor();
    await page.waitForFunction(() => document.querySelector('[data-part="camera-video"]')?.videoWidth > 0);
    const video = camera.locator('[data-part="camera-video"]');
    assert.equal(await video.evaluate((v) => new DOMMatrix(getComputedStyle(v).transform).a), -1);
    assert.deepEqual(await page.evaluate(() => window.__constraints), {
      video: { facingMode: "user", width: { ideal: 1280 }, height: { ideal: 1280 } },
      audio: false,
    });
    await page.waitForTimeout(500);
    await screenshot(page, "guest-camera-phone");

    await camera.getByTitle("สลับกล้อง").click();
    await page.waitForFunction(() => window.__streams.length === 2);
    await page.waitForFunction(() => document.querySelector('[data-part="camera-video"]')?.videoWidth > 0);
    assert.equal(await page.evaluate(() => window.__constraints.video.facingMode), "environment");
    assert.equal(await video.evaluate((v) => getComputedStyle(v).transform), "none");
    assert.equal(await page.evaluate(() => window.__streams[0].getTracks().every((t) => t.readyState === "ended")), true);
    await camera.getByTitle("สลับกล้อง").click();
    await page.waitForFunction(() => window.__streams.length === 3);
    await page.waitForFunction(() => document.querySelector('[data-part="camera-video"]')?.videoWidth > 0);

    await camera.getByRole("button", { name: "ถ่ายรูป" }).click();
    await camera.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => window.__streams.every((s) => s.getTracks().every((t) => t.readyState === "ended"))), true);
    const preview = page.locator('[data-part="selfie-preview"]');
    await preview.waitFor();
    assert.deepEqual(
      await preview.evaluate(async (img) => {
        await img.decode();
        return [img.naturalWidth, img.naturalHeight];
      }),
      [720, 720],
    );
    await page.getByRole("button", { name: "ค้นหาเลย" }).click();
    const done = page.locator('[data-part="search-done"]');
    await done.waitFor({ timeout: 30_000 });
    const found = await done.locator("[data-photo-id]").evaluateAll((l) => l.map((a) => a.dataset.photoId));
    const red = ["photo-1.jpg", "photo-2.jpg", "photo-5.jpg"].map((n) => ids.open[n]);
    assert.deepEqual([...found].sort(), [...red].sort());
    await page.close();
  });

  it("says so when the camera cannot be opened", async () => {
    const page = await new_page(PHONE);
    await page.addInitScript(() => {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
    });
    await open_gallery(page, events.open.slug);
    await page.getByRole("tab", { name: "หารูปตัวเอง" }).click();
    await page.getByRole("button", { name: "ถ่ายเซลฟี่" }).click();
    const camera = page.locator('[data-part="camera"]');
    await camera.getByText(CAMERA_FAILED_TEXT).waitFor();
    assert.equal(await camera.getByRole("button", { name: "ถ่ายรูป" }).count(), 0);
    await page.waitForTimeout(300);
    await screenshot(page, "guest-camera-failed-phone");
    await camera.getByTitle("ปิด").click();
    await camera.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "เลือกจากคลังรูป" }).waitFor();
    await page.close();
  });

  it("opens the same gallery for a slug typed in capitals", async () => {
    const page = await new_page(PHONE);
    const asked = [];
    page.on("request", (r) => r.url().includes("/api/g/") && asked.push(new URL(r.url()).pathname));
    await page.goto(`${server.base_url}/e/${events.open.slug.toUpperCase()}`);
    await page.locator("header").getByText("งานแต่งแอนกับเบน").waitFor();
    await tiles(page).first().waitFor();
    assert.ok(asked.length >= 2);
    for (const path of asked) assert.ok(path.startsWith(`/api/g/${events.open.slug}/`), path);
    await page.close();
  });
});
