// Browser tests of the application shell: landing page, routes, tunnel prefix, reduced motion,
// first paint and bundle size. Run with `npm run e2e` (builds web/dist first when needed).

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { DIST_DIR, collect_page_errors, launch_browser, screenshot, start_server } from "./harness.mjs";

let server;
let browser;

before(async () => {
  server = await start_server();
  browser = await launch_browser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const FONT_SERVICE = /^https:\/\/fonts\.(googleapis|gstatic)\.com\//;

/**
 * A new tab in which the outside font service cannot be reached: its requests fail at once
 * ("fail"), as here, or are never answered ("hang"), the worst case for a page that waited on
 * its fonts (the page's load event then never comes).
 */
async function new_page({ reduced_motion = "no-preference", viewport, fonts = "fail" } = {}) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  await page.emulateMedia({ reducedMotion: reduced_motion });
  await page.route(FONT_SERVICE, fonts === "hang" ? () => {} : (route) => route.abort("namenotresolved"));
  return page;
}

/** Scrolls down the whole page in steps, so that every card has risen into view, then back up. */
async function reveal_all(page) {
  await page.evaluate(async () => {
    const step = Math.round(window.innerHeight * 0.6);
    for (let y = 0; y < document.documentElement.scrollHeight; y += step) {
      window.scrollTo(0, y);
      await new Promise((r) => setTimeout(r, 120));
    }
    window.scrollTo(0, 0);
  });
  await page.waitForTimeout(900);
}

const LANDING_TEXTS = [
  "ขั้นตอนการใช้งาน",
  "ฟีเจอร์",
  "เข้าสู่ระบบช่างภาพ",
  "แกลเลอรีสดระหว่างงาน • สแกน QR • ค้นหารูปด้วยเซลฟี่",
  "ภาพงานแต่งของคุณ",
  "ออนไลน์ทันทีที่กดชัตเตอร์",
  "เริ่มงานแรกของคุณ",
  "ดูวิธีทำงาน",
  "รูปขึ้นระหว่างงาน",
  "แขกไม่ต้องติดแอป",
  "เจอรูปตัวเองใน 5 วินาที",
  "ไฟล์เต็มคุณภาพ ไม่มีลายน้ำ",
  "ทำงานอย่างไร",
  "สามขั้นตอน ตั้งแต่กดชัตเตอร์จนถึงมือแขก",
  "ถ่ายเสร็จ รูปขึ้นเอง",
  "แขกสแกน QR ดูได้เลย",
  "ถ่ายเซลฟี่ เจอรูปตัวเอง",
  "ทุกอย่างที่งานแต่งยุคนี้ต้องมี",
  "ออกแบบจากปัญหาจริงของช่างภาพและแขกในงาน",
  "รูปขึ้นสดระหว่างงาน",
  "หารูปตัวเองได้ใน 5 วินาที",
  "แขกไม่ต้องติดแอป ไม่ต้องสมัคร",
  "ไฟล์เต็มความละเอียด ไม่มีลายน้ำ",
  "รูปเซลฟี่ไม่ถูกเก็บ",
  "ล็อกงานด้วย PIN ได้",
  "ใช้กี่งานก็ราคาเดิม",
  "ครบทั้งงานใน drive เดียว",
  "เปิดใช้กับงานถัดไปของคุณวันนี้",
  "ตั้งค่าครั้งเดียว ใช้ได้ทุกงาน ทุกแขก ทุกฤดูกาลแต่งงาน",
  "เริ่มใช้งาน",
  "Brimvalent — แกลเลอรีงานแต่งสด + ค้นหารูปด้วยเซลฟี่",
];

describe("landing page", () => {
  it("renders its texts, head and links without script errors", async () => {
    const page = await new_page();
    const errors = collect_page_errors(page);
    await page.goto(`${server.base_url}/`);
    await page.getByRole("heading", { level: 1 }).waitFor();

    const body = await page.locator("body").innerText();
    const missing = LANDING_TEXTS.filter((t) => !body.replace(/\s+/g, " ").includes(t));
    assert.deepEqual(missing, []);
    assert.equal(await page.locator("article").count(), 11); // 3 steps + 8 features
    assert.deepEqual(
      await page.locator("article span").filter({ hasText: /^0[1-3]$/ }).allInnerTexts(),
      ["01", "02", "03"],
    );

    assert.equal(await page.title(), "Brimvalent — แกลเลอรีงานแต่งสด + ค้นหารูปด้วยใบหน้า");
    assert.equal(await page.locator("html").getAttribute("lang"), "th");
    assert.equal(
      await page.locator('meta[name="description"]').getAttribute("content"),
      "Brimvalent — drive รูปงานแต่งแบบเรียลไทม์ แขกสแกน QR ดูรูปสด ๆ และค้นหารูปตัวเองด้วยเซลฟี่",
    );
    assert.equal(await page.locator('meta[name="theme-color"]').getAttribute("content"), "#faf7f2");
    assert.equal(await page.locator('link[rel="icon"]').getAttribute("href"), "/favicon.svg");

    // Every way to the photographer's screens, and both in-page sections.
    for (const name of ["เข้าสู่ระบบช่างภาพ", "เริ่มงานแรกของคุณ", "เริ่มใช้งาน"]) {
      assert.equal(await page.getByRole("link", { name }).getAttribute("href"), "/admin", name);
    }
    assert.equal(await page.locator("section#how").count(), 1);
    assert.equal(await page.locator("section#features").count(), 1);

    await reveal_all(page);
    await screenshot(page, "landing-desktop", { fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("has favicon.svg and logo.svg with the same bytes, and serves the favicon", async () => {
    const fav = readFileSync(join(DIST_DIR, "favicon.svg"));
    assert.ok(fav.equals(readFileSync(join(DIST_DIR, "logo.svg"))));
    assert.match(fav.toString(), /aria-label="Brimvalent"/);
    const res = await fetch(`${server.base_url}/favicon.svg`);
    assert.equal(res.status, 200);
    assert.match(res.headers.get("content-type"), /^image\/svg\+xml/);
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(fav));
  });

  it("fits a phone screen: no sideways scrolling, section links hidden", async () => {
    const page = await new_page({ viewport: { width: 390, height: 844 } });
    await page.goto(`${server.base_url}/`);
    await page.getByRole("heading", { level: 1 }).waitFor();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.equal(overflow, 0);
    assert.equal(await page.getByRole("link", { name: "ฟีเจอร์" }).isVisible(), false);
    await screenshot(page, "landing-phone-top");
    await reveal_all(page);
    await screenshot(page, "landing-phone", { fullPage: true });
    await page.close();
  });

  it("grows the progress bar and moves the hero as the page scrolls", async () => {
    const page = await new_page();
    await page.goto(`${server.base_url}/`);
    await page.getByRole("heading", { level: 1 }).waitFor();
    await page.waitForTimeout(1200); // entrance done
    await page.evaluate(() => window.scrollTo(0, 300));
    await page.waitForTimeout(700);
    const state = await page.evaluate(() => ({
      hero: new DOMMatrix(getComputedStyle(document.querySelector('[data-part="hero"]')).transform).m42,
      opacity: Number(getComputedStyle(document.querySelector('[data-part="hero"]')).opacity),
      bar: new DOMMatrix(getComputedStyle(document.querySelector('[data-part="scroll-progress"]')).transform).a,
    }));
    assert.ok(Math.abs(state.hero - 65) < 2, `hero moved by ${state.hero}px, expected 65`);
    assert.ok(Math.abs(state.opacity - 0.375) < 0.02, `hero opacity ${state.opacity}, expected 0.375`);
    assert.ok(state.bar > 0 && state.bar < 1, `progress bar scale ${state.bar}`);
    await page.close();
  });
});

describe("routes", () => {
  it("replaces an unknown path by / in the history", async () => {
    const page = await new_page();
    await page.goto(`${server.base_url}/admin`);
    await page.locator('[data-screen="admin"]').waitFor();
    const entries = await page.evaluate(() => history.length);
    await page.goto(`${server.base_url}/no/such/page?x=1`);
    await page.waitForURL(`${server.base_url}/`);
    await page.getByRole("heading", { level: 1 }).waitFor();
    // Replaced, not pushed: the unknown address is not left behind as a history entry, and
    // going back leads to the page before it.
    assert.equal(await page.evaluate(() => history.length), entries + 1);
    await page.goBack();
    await page.locator('[data-screen="admin"]').waitFor();
    await page.goForward();
    await page.getByRole("heading", { level: 1 }).waitFor();
    assert.equal(await page.evaluate(() => location.pathname + location.search), "/");
    await screenshot(page, "unknown-path-to-landing");
    await page.close();
  });

  it("shows the gallery under the hub's /t/<id>/ prefix and keeps the prefix", async () => {
    const page = await new_page();
    const errors = collect_page_errors(page);
    await page.goto(`${server.base_url}/t/tun-42_x/e/ann-and-ben/`);
    await page.locator('[data-screen="gallery"]').waitFor();
    assert.equal(await page.evaluate(() => location.pathname), "/t/tun-42_x/e/ann-and-ben/");
    await screenshot(page, "tunnel-gallery");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("opens the admin and event screens directly and moves between screens in the page", async () => {
    const page = await new_page();
    await page.goto(`${server.base_url}/admin/events/ev-1`);
    await page.locator('[data-screen="event"]').waitFor();
    await page.goto(`${server.base_url}/`);
    await page.getByRole("heading", { level: 1 }).waitFor();
    await page.evaluate(() => (window.__same_document = true));
    await page.getByRole("link", { name: "เข้าสู่ระบบช่างภาพ" }).click();
    await page.locator('[data-screen="admin"]').waitFor();
    assert.equal(await page.evaluate(() => location.pathname), "/admin");
    // A client-side navigation: the page was not loaded again.
    assert.equal(await page.evaluate(() => window.__same_document), true);
    await page.close();
  });
});

describe("reduced motion", () => {
  it("keeps the hero in place and drops the entrance movement", async () => {
    const page = await new_page({ reduced_motion: "reduce" });
    // Records the vertical offsets of the heading and of the screen around it, and how visible
    // the heading is, in every frame of the entrance.
    await page.addInitScript(() => {
      window.__heading_frames = [];
      const tick = () => {
        const h = document.querySelector("h1");
        const screen = document.querySelector("[data-screen]");
        if (h && screen) {
          const style = getComputedStyle(h);
          const outer = getComputedStyle(screen);
          window.__heading_frames.push({
            y: new DOMMatrix(style.transform).m42,
            screen_y: new DOMMatrix(outer.transform).m42,
            opacity: Number(style.opacity) * Number(outer.opacity),
          });
        }
        if (window.__heading_frames.at(-1)?.opacity !== 1) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    await page.goto(`${server.base_url}/`);
    await page.getByRole("heading", { level: 1 }).waitFor();
    await page.waitForFunction(() => window.__heading_frames.at(-1)?.opacity === 1);
    const frames = await page.evaluate(() => window.__heading_frames);
    // It may fade in, but whenever it can be seen it is already in its place.
    const moving = frames.filter((f) => f.opacity > 0.05 && (Math.abs(f.y) > 0.5 || Math.abs(f.screen_y) > 0.5));
    assert.deepEqual(moving, [], "the heading rises although reduced motion was asked for");

    await page.evaluate(() => window.scrollTo(0, 300));
    await page.waitForTimeout(500);
    const hero_shift = await page
      .locator('[data-part="hero"]')
      .evaluate((el) => new DOMMatrix(getComputedStyle(el).transform).m42);
    assert.equal(hero_shift, 0, "the hero moves with the scroll although reduced motion was asked for");
    const dot = await page.locator(".animate-live-dot").evaluate((el) => getComputedStyle(el).animationName);
    assert.equal(dot, "none");
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.waitForTimeout(800);
    await screenshot(page, "landing-reduced-motion");
    await page.close();
  });
});

describe("performance", () => {
  // The figure is printed for the README (target: under 1.5 s), not asserted: a timing depends on the
  // machine's load. What is asserted is that the page paints while the font service never answers.
  it("paints without waiting for the font service, and prints the time of its first paint on a 4x slower CPU", async () => {
    const page = await new_page({ fonts: "hang" });
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 4 });
    await page.goto(`${server.base_url}/`, { waitUntil: "commit" });
    await page.getByRole("heading", { level: 1 }).waitFor();
    // The contentful paint is recorded with the frame after the first render.
    await page.waitForFunction(() => performance.getEntriesByName("first-contentful-paint").length > 0);
    const paint = await page.evaluate(() =>
      Object.fromEntries(performance.getEntriesByType("paint").map((e) => [e.name, Math.round(e.startTime)])),
    );
    console.log(
      `# first paint ${paint["first-paint"]} ms, first contentful paint ${paint["first-contentful-paint"]} ms ` +
        `(CPU 4x slower, ${server.kind} server, font service hanging)`,
    );
    assert.ok(paint["first-paint"] > 0, "no first paint recorded");
    await cdp.detach();
    await page.close();
  });

  it("keeps the script the pages need within 250 KB gzip", () => {
    const assets = readdirSync(join(DIST_DIR, "assets"));
    const html = readFileSync(join(DIST_DIR, "index.html"), "utf8");
    let script_gzip = 0;
    for (const name of assets) {
      const raw = readFileSync(join(DIST_DIR, "assets", name));
      const gz = gzipSync(raw, { level: 9 }).length;
      const loaded = html.includes(`/assets/${name}`) ? "loaded by the page" : "loaded on demand";
      console.log(`# ${name}: ${raw.length} bytes, ${gz} bytes gzip (${loaded})`);
      if (name.endsWith(".js") && html.includes(`/assets/${name}`)) script_gzip += gz;
    }
    assert.ok(script_gzip > 0 && script_gzip <= 250 * 1024, `script ${script_gzip} bytes gzip`);
  });
});
