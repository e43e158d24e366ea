// The rules of the photographer's screens that do not need a page to run: which files a batch
// takes and how it reports, when the settings form has something to save, the addresses the
// share tab hands out, and the texts of their notifications.

import { format_number } from "@/lib/format";
import type { EventRecord } from "@/lib/types";

// ---------------------------------------------------------------------------------------------
// Batch upload

/** The endings the server stores (letter case ignored); anything else is left out of a batch. */
const PHOTO_NAME = /\.(jpe?g|png|webp)$/i;

export function is_photo_name(name: string): boolean {
  return PHOTO_NAME.test(name);
}

/** One line of the uploader's list for the latest batch. */
export interface UploadItem {
  name: string;
  percent: number;
  done: boolean;
  failed: boolean;
}

export function skip_warning_text(skipped: number): string {
  return `ข้าม ${format_number(skipped)} ไฟล์ที่ไม่ใช่ jpg/png/webp`;
}

export function upload_success_text(uploaded: number, duplicated: number): string {
  const dup = duplicated > 0 ? ` (ข้ามซ้ำ ${format_number(duplicated)})` : "";
  return `อัปโหลด ${format_number(uploaded)} รูป${dup} — กำลังประมวลผลให้พร้อมชม`;
}

/** Sends files one after another; see `upload_files` in the API client. */
export type BatchSender = (
  files: readonly File[],
  on_progress: (index: number, percent: number) => void,
  on_done: (index: number) => void,
) => Promise<{ uploaded: number; duplicated: number }>;

/** What a batch touches outside itself: the screen's state, the toasts and the cache. */
export interface BatchHooks {
  send: BatchSender;
  set_running: (running: boolean) => void;
  set_items: (update: (items: UploadItem[]) => UploadItem[]) => void;
  warn: (text: string) => void;
  success: (text: string) => void;
  failure: (err: unknown) => void;
  /** Marks the event and its photo list stale. */
  refresh: () => void;
}

function patch_item(items: UploadItem[], index: number, change: Partial<UploadItem>): UploadItem[] {
  if (index < 0 || index >= items.length) return items;
  const next = items.slice();
  next[index] = { ...next[index], ...change };
  return next;
}

/**
 * Uploads one dropped or chosen set of files: only photos, strictly in the given order, each
 * line of the list following its file; the first refusal ends the batch, and every file that
 * did not arrive (the refused one and those never sent) is marked failed.
 */
export async function upload_batch(files: readonly File[], hooks: BatchHooks): Promise<void> {
  if (files.length === 0) return;
  const photos = files.filter((f) => is_photo_name(f.name));
  const skipped = files.length - photos.length;
  if (skipped > 0) hooks.warn(skip_warning_text(skipped));
  if (photos.length === 0) return;

  hooks.set_running(true);
  hooks.set_items(() => photos.map((f) => ({ name: f.name, percent: 0, done: false, failed: false })));
  try {
    const sums = await hooks.send(
      photos,
      (index, percent) => hooks.set_items((items) => patch_item(items, index, { percent })),
      (index) => hooks.set_items((items) => patch_item(items, index, { done: true })),
    );
    hooks.set_items((items) => items.map((item) => ({ ...item, percent: 100, done: true, failed: false })));
    hooks.success(upload_success_text(sums.uploaded, sums.duplicated));
    hooks.refresh();
  } catch (err) {
    hooks.failure(err);
    hooks.set_items((items) => items.map((item) => (item.done ? item : { ...item, failed: true })));
  } finally {
    hooks.set_running(false);
  }
}

// ---------------------------------------------------------------------------------------------
// Settings

/** The settings form: the event's editable values, the switch as a plain on/off. */
export interface SettingsForm {
  title: string;
  partner_a: string;
  partner_b: string;
  event_date: string;
  slug: string;
  pin: string;
  face_enabled: boolean;
}

export function settings_from_event(ev: EventRecord): SettingsForm {
  return {
    title: ev.title,
    partner_a: ev.partner_a,
    partner_b: ev.partner_b,
    event_date: ev.event_date,
    slug: ev.slug,
    pin: ev.pin,
    face_enabled: ev.face_enabled === 1,
  };
}

/** True when saving would send something that the event does not already hold. */
export function settings_changed(form: SettingsForm, ev: EventRecord): boolean {
  const current = settings_from_event(ev);
  return (Object.keys(current) as (keyof SettingsForm)[]).some((k) => form[k] !== current[k]);
}

/** The edit body: all seven fields, in this order. */
export function settings_body(form: SettingsForm) {
  return {
    title: form.title,
    partner_a: form.partner_a,
    partner_b: form.partner_b,
    event_date: form.event_date,
    slug: form.slug,
    pin: form.pin,
    face_enabled: form.face_enabled,
  };
}

// ---------------------------------------------------------------------------------------------
// Sharing

/** The address guests open: it carries the hub's prefix, so that it works where the page was opened. */
export function gallery_link(origin: string, prefix: string, slug: string): string {
  return `${origin}${prefix}/e/${slug}/`;
}

/** The QR code is drawn by the server for the plain origin (the hub answers galleries by slug). */
export function qr_image_url(event_id: string, origin: string): string {
  return `/api/events/${encodeURIComponent(event_id)}/qr.png?base=${encodeURIComponent(origin)}`;
}

/** How the separate uploader program is built; shown in the share tab. */
export const UPLOADER_BUILD_COMMAND = "make uploader";

export function uploader_command(origin: string, event_id: string, token: string): string {
  return [
    "zelvora watch /path/to/photo-folder \\",
    `  --server ${origin} \\`,
    `  --event ${event_id} \\`,
    `  --token ${token}`,
  ].join("\n");
}

export type CopyWhat = "ลิงก์" | "คำสั่ง";

/**
 * Puts text on the clipboard and says how it went. Pages served over plain HTTP to another
 * machine (the studio's own network) have no clipboard at all, which is a failure too.
 */
export async function copy_to_clipboard(
  text: string,
  what: CopyWhat,
  report: { success: (text: string) => void; error: (text: string) => void },
  clipboard: Pick<Clipboard, "writeText"> | undefined,
): Promise<void> {
  try {
    if (!clipboard) throw new Error("no clipboard");
    await clipboard.writeText(text);
    report.success(`คัดลอก${what}แล้ว`);
  } catch {
    report.error("คัดลอกไม่สำเร็จ");
  }
}

// ---------------------------------------------------------------------------------------------
// Texts that quote an event's title

export const created_text = (title: string) => `สร้างงาน "${title}" แล้ว`;
export const delete_event_title = (title: string) => `ลบงาน "${title}" ถาวร?`;
export const deleted_text = (title: string) => `ลบงาน "${title}" แล้ว`;
