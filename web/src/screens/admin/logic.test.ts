import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError, upload_files } from "@/lib/api";
import type { EventRecord } from "@/lib/types";
import { fake_xhr } from "@/test/fake_xhr";
import {
  copy_to_clipboard,
  gallery_link,
  qr_image_url,
  settings_body,
  settings_changed,
  settings_from_event,
  upload_batch,
  uploader_command,
  type BatchSender,
  type UploadItem,
} from "./logic";

afterEach(() => {
  vi.unstubAllGlobals();
});

function files(...names: string[]): File[] {
  return names.map((n) => new File([new Uint8Array(8)], n));
}

/** Runs a batch with recording hooks; the list is kept like the screen keeps it. */
async function run_batch(input: File[], send: BatchSender) {
  const log = {
    items: [] as UploadItem[],
    running: [] as boolean[],
    warnings: [] as string[],
    successes: [] as string[],
    failures: [] as string[],
    refreshes: 0,
    sent: [] as string[],
  };
  await upload_batch(input, {
    send: (photos, on_progress, on_done) => {
      log.sent = photos.map((f) => f.name);
      return send(photos, on_progress, on_done);
    },
    set_running: (on) => log.running.push(on),
    set_items: (update) => (log.items = update(log.items)),
    warn: (t) => log.warnings.push(t),
    success: (t) => log.successes.push(t),
    failure: (err) => log.failures.push(err instanceof Error ? err.message : String(err)),
    refresh: () => log.refreshes++,
  });
  return log;
}

const all_fine: BatchSender = async (photos, on_progress, on_done) => {
  photos.forEach((_, i) => {
    on_progress(i, 50);
    on_progress(i, 100);
    on_done(i);
  });
  return { uploaded: photos.length, duplicated: 0 };
};

const state = (items: UploadItem[]) => items.map((i) => `${i.name}:${i.done ? "done" : i.failed ? "failed" : i.percent}`);

describe("upload_batch", () => {
  it("leaves out what is not a photo, warns once with the count, and sends the rest in order", async () => {
    const log = await run_batch(files("a.JPG", "notes.txt", "b.png", "c.jpeg", "d.WebP", "e.gif"), all_fine);
    expect(log.warnings).toEqual(["ข้าม 2 ไฟล์ที่ไม่ใช่ jpg/png/webp"]);
    expect(log.sent).toEqual(["a.JPG", "b.png", "c.jpeg", "d.WebP"]);
    expect(state(log.items)).toEqual(["a.JPG:done", "b.png:done", "c.jpeg:done", "d.WebP:done"]);
    expect(log.items.every((i) => i.percent === 100)).toBe(true);
    expect(log.running).toEqual([true, false]);
    expect(log.refreshes).toBe(1);
  });

  it.each([
    ["nothing at all", [], []],
    ["only files that are not photos", ["a.txt", "b.jpg.zip"], ["ข้าม 2 ไฟล์ที่ไม่ใช่ jpg/png/webp"]],
  ])("starts nothing for %s", async (_, names, warnings) => {
    const send = vi.fn(all_fine);
    const log = await run_batch(files(...names), send);
    expect(send).not.toHaveBeenCalled();
    expect(log.warnings).toEqual(warnings);
    expect(log.running).toEqual([]);
    expect(log.items).toEqual([]);
  });

  it.each([
    [3, 1, "อัปโหลด 3 รูป (ข้ามซ้ำ 1) — กำลังประมวลผลให้พร้อมชม"],
    [2, 0, "อัปโหลด 2 รูป — กำลังประมวลผลให้พร้อมชม"],
  ])("reports %i uploaded and %i duplicated", async (uploaded, duplicated, text) => {
    const log = await run_batch(files("a.jpg"), async () => ({ uploaded, duplicated }));
    expect(log.successes).toEqual([text]);
  });

  it("keeps the list moving with each file's progress", async () => {
    const seen: string[][] = [];
    let items: UploadItem[] = [];
    await upload_batch(files("a.jpg", "b.jpg"), {
      send: async (_, on_progress, on_done) => {
        on_progress(0, 40);
        seen.push(state(items));
        on_progress(0, 100); // every byte sent, reply not in yet: not done
        seen.push(state(items));
        on_done(0);
        on_progress(1, 7);
        seen.push(state(items));
        return { uploaded: 2, duplicated: 0 };
      },
      set_running: () => {},
      set_items: (update) => (items = update(items)),
      warn: () => {},
      success: () => {},
      failure: () => {},
      refresh: () => {},
    });
    expect(seen).toEqual([
      ["a.jpg:40", "b.jpg:0"],
      ["a.jpg:100", "b.jpg:0"],
      ["a.jpg:done", "b.jpg:7"],
    ]);
  });
});

describe("a batch that the server refuses part way", () => {
  it("shows the first file done, the refused one and the rest failed, with one error, and never sends the rest", async () => {
    // Every send reports all its bytes gone out before its reply.
    const xhr = fake_xhr(
      [
        { status: 200, body: '{"duplicated":0,"ids":["a.jpg"],"uploaded":1}' },
        { status: 400, body: '{"error":"b.jpg ใหญ่เกิน 400MB — ตัดไฟล์ใหญ่ออกก่อนอัปโหลด"}' },
      ],
      { loaded: 8, total: 8 },
    );
    const log = await run_batch(files("a.jpg", "b.jpg", "c.jpg"), (photos, on_progress, on_done) =>
      upload_files("ev1", photos, on_progress, on_done),
    );
    expect(xhr.sends.map((s) => s.file)).toEqual(["a.jpg", "b.jpg"]);
    expect(state(log.items)).toEqual(["a.jpg:done", "b.jpg:failed", "c.jpg:failed"]);
    expect(log.failures).toEqual(["b.jpg ใหญ่เกิน 400MB — ตัดไฟล์ใหญ่ออกก่อนอัปโหลด"]);
    expect(log.successes).toEqual([]);
    expect(log.running).toEqual([true, false]);
  });

  it("marks every file failed when the first one is refused after all its bytes went out", async () => {
    fake_xhr([{ status: 401, body: '{"error":"not signed in"}' }], { loaded: 8, total: 8 });
    const log = await run_batch(files("a.jpg", "b.jpg"), (photos, on_progress, on_done) =>
      upload_files("ev1", photos, on_progress, on_done),
    );
    expect(state(log.items)).toEqual(["a.jpg:failed", "b.jpg:failed"]);
    expect(log.failures).toEqual(["not signed in"]);
  });

  it("passes a network failure on as the error text", async () => {
    const log = await run_batch(files("a.jpg"), async () => {
      throw new ApiError(0, "เชื่อมต่อเซิร์ฟเวอร์ไม่ได้");
    });
    expect(log.failures).toEqual(["เชื่อมต่อเซิร์ฟเวอร์ไม่ได้"]);
    expect(state(log.items)).toEqual(["a.jpg:failed"]);
  });
});

const EVENT: EventRecord = {
  id: "ev1",
  slug: "khaopan-somo",
  title: "งานแต่งข้าวปั้น & ส้มโอ",
  partner_a: "ข้าวปั้น",
  partner_b: "ส้มโอ",
  event_date: "2025-02-14",
  pin: "2468",
  face_enabled: 1,
  upload_token: "t0",
  created_at: 1,
  total: 3,
  ready: 2,
  pending: 1,
  faces_done: 4,
};

describe("settings change detection", () => {
  it.each([
    ["nothing", {}, false],
    ["the title", { title: "x" }, true],
    ["the slug", { slug: "other" }, true],
    ["the date cleared", { event_date: "" }, true],
    ["the PIN", { pin: "1357" }, true],
    ["face search turned off", { face_enabled: false }, true],
  ])("sees a change of %s", (_, change, changed) => {
    expect(settings_changed({ ...settings_from_event(EVENT), ...change }, EVENT)).toBe(changed);
  });

  it("is unchanged again when an edit is undone, and compares with the newest event", () => {
    const form = settings_from_event(EVENT);
    const edited = { ...form, pin: "1" };
    expect(settings_changed(edited, EVENT)).toBe(true);
    expect(settings_changed({ ...edited, pin: "2468" }, EVENT)).toBe(false);
    // The event saved elsewhere in the meantime: the untouched form now differs from it.
    expect(settings_changed(form, { ...EVENT, face_enabled: 0 })).toBe(true);
  });

  it("sends all seven fields, the switch as a boolean", () => {
    const body = settings_body({ ...settings_from_event(EVENT), face_enabled: false });
    expect(Object.keys(body)).toEqual(["title", "partner_a", "partner_b", "event_date", "slug", "pin", "face_enabled"]);
    expect(body.face_enabled).toBe(false);
  });
});

describe("share addresses", () => {
  it("puts the hub's prefix into the gallery link only", () => {
    const origin = "https://hub.example";
    expect(gallery_link(origin, "/t/abc_1", "khaopan-somo")).toBe("https://hub.example/t/abc_1/e/khaopan-somo/");
    expect(gallery_link("http://127.0.0.1:8080", "", "khaopan-somo")).toBe("http://127.0.0.1:8080/e/khaopan-somo/");
    expect(qr_image_url("ev 1", origin)).toBe("/api/events/ev%201/qr.png?base=https%3A%2F%2Fhub.example");
    expect(uploader_command(origin, "ev1", "tok").split("\n")).toEqual([
      "zelvora watch /path/to/photo-folder \\",
      "  --server https://hub.example \\",
      "  --event ev1 \\",
      "  --token tok",
    ]);
  });
});

describe("copy_to_clipboard", () => {
  const report = () => ({ success: vi.fn(), error: vi.fn() });

  it("says what was copied", async () => {
    const r = report();
    const writeText = vi.fn(async () => {});
    await copy_to_clipboard("x", "คำสั่ง", r, { writeText });
    expect(writeText).toHaveBeenCalledWith("x");
    expect(r.success).toHaveBeenCalledWith("คัดลอกคำสั่งแล้ว");
  });

  it.each([
    ["refuses", { writeText: async () => Promise.reject(new DOMException("denied")) }],
    // A page over plain HTTP from another machine has no clipboard object at all.
    ["is missing", undefined],
  ])("fails when the clipboard %s", async (_, clipboard) => {
    const r = report();
    await copy_to_clipboard("x", "ลิงก์", r, clipboard);
    expect(r.success).not.toHaveBeenCalled();
    expect(r.error).toHaveBeenCalledWith("คัดลอกไม่สำเร็จ");
  });
});
