// The number rules of the guest screens, kept apart from the components so that they can be
// checked without a browser: the new-photo notice, the score label, the viewer's drag-to-close,
// the selfie camera's square crop, and the texts that carry a count.

import { format_number } from "@/lib/format";

/** How long the new-photo notice stays after its count last changed. */
export const NEW_PHOTO_RESET_MS = 6_000;

/**
 * Counts the photos that arrived since the visitor last looked. Feed it every photo total the
 * screen shows (`see`); a growth adds its difference, the first total and any shrinking add
 * nothing. The count falls back to 0 by itself NEW_PHOTO_RESET_MS after it last changed.
 */
export class NewPhotoCounter {
  private last: number | undefined;
  private value = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly on_change: (count: number) => void,
    private readonly reset_ms = NEW_PHOTO_RESET_MS,
  ) {}

  get count(): number {
    return this.value;
  }

  see(total: number): void {
    if (this.last !== undefined && total > this.last) this.set(this.value + (total - this.last));
    this.last = total;
  }

  /** The visitor looked: the notice goes. */
  clear(): void {
    this.set(0);
  }

  /** Stops the pending reset; the counter is not used any more. */
  dispose(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }

  private set(count: number): void {
    if (count === this.value) return;
    this.value = count;
    this.dispose();
    if (count > 0) this.timer = setTimeout(() => this.set(0), this.reset_ms);
    this.on_change(count);
  }
}

/** The score as the badge writes it: whole percent, rounded, at most 99 (a match is never sure). */
export function score_percent(score: number): number {
  if (!Number.isFinite(score)) return 0;
  return Math.max(0, Math.min(99, Math.round(score * 100)));
}

// Drag-to-close of the viewer. Distances are the photo's vertical offset in pixels, either way.

/** Offset at which the dragged photo has shrunk to DRAG_MIN_SCALE. */
export const DRAG_SHRINK_PX = 260;
export const DRAG_MIN_SCALE = 0.86;
/** Offset at which the dragged photo has faded out. */
export const DRAG_FADE_PX = 320;
/** The "release to close" hint fades in between these offsets. */
export const HINT_FROM_PX = 40;
export const HINT_FULL_PX = 140;
/** A release beyond this offset, or faster than this speed (px/s), closes the viewer. */
export const CLOSE_OFFSET_PX = 110;
export const CLOSE_SPEED_PX_S = 550;

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

export function drag_scale(offset: number): number {
  return 1 - (1 - DRAG_MIN_SCALE) * clamp01(Math.abs(offset) / DRAG_SHRINK_PX);
}

export function drag_opacity(offset: number): number {
  return 1 - clamp01(Math.abs(offset) / DRAG_FADE_PX);
}

export function hint_opacity(offset: number): number {
  return clamp01((Math.abs(offset) - HINT_FROM_PX) / (HINT_FULL_PX - HINT_FROM_PX));
}

/** How dark the backdrop stays while the photo is dragged: lighter as the photo leaves. */
export function backdrop_opacity(offset: number): number {
  return 0.95 - 0.55 * clamp01(Math.abs(offset) / DRAG_FADE_PX);
}

export function release_closes(offset: number, velocity: number): boolean {
  return Math.abs(offset) > CLOSE_OFFSET_PX || Math.abs(velocity) > CLOSE_SPEED_PX_S;
}

/** Side of the square selfie that the camera hands over. */
export const SELFIE_SIDE = 720;

/** The largest square in the middle of a frame: its top-left corner and side, in frame pixels. */
export function centre_square(width: number, height: number): { sx: number; sy: number; side: number } {
  const side = Math.min(width, height);
  return { sx: (width - side) / 2, sy: (height - side) / 2, side };
}

// Texts with a count in them. A big wedding runs into thousands of photos, and every count the
// guest reads is grouped the same way as the gallery's photo count.

export function new_photos_text(count: number): string {
  return `มีรูปใหม่ +${format_number(count)} รูป — กดดู`;
}

export function zip_download_text(count: number): string {
  return `ดาวน์โหลด ${format_number(count)} รูป (.zip)`;
}

/** The viewer's bottom line; `index` counts from 0, the text from 1. */
export function viewer_position_text(index: number, count: number): string {
  return `${format_number(index + 1)} / ${format_number(count)} · กด ← → เพื่อเลื่อนดู หรือลากรูปลงเพื่อปิด`;
}
