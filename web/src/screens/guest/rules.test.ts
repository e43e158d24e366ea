import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  NewPhotoCounter,
  backdrop_opacity,
  centre_square,
  drag_opacity,
  drag_scale,
  hint_opacity,
  release_closes,
  score_percent,
} from "./rules";

describe("NewPhotoCounter", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function counter() {
    const seen: number[] = [];
    const c = new NewPhotoCounter((n) => seen.push(n));
    return { c, seen };
  }

  it("adds growths, ignores the first total and shrinking, and resets 6 s after the last change", () => {
    const { c, seen } = counter();
    c.see(10); // first total: nothing new
    expect(c.count).toBe(0);
    c.see(13);
    expect(c.count).toBe(3);
    vi.advanceTimersByTime(4_000);
    c.see(15); // within six seconds: adds up, and the six seconds start again
    expect(c.count).toBe(5);
    vi.advanceTimersByTime(5_999);
    expect(c.count).toBe(5);
    vi.advanceTimersByTime(1);
    expect(c.count).toBe(0);
    c.see(12); // fewer photos (some deleted): nothing new
    expect(c.count).toBe(0);
    c.see(14); // measured from the smaller total
    expect(c.count).toBe(2);
    expect(seen).toEqual([3, 5, 0, 2]);
  });

  it("clears when the visitor looks, and an unchanged total keeps the reset running", () => {
    const { c } = counter();
    c.see(0);
    c.see(4);
    c.clear();
    expect(c.count).toBe(0);
    c.see(6);
    expect(c.count).toBe(2);
    vi.advanceTimersByTime(3_000);
    c.see(6);
    vi.advanceTimersByTime(3_000);
    expect(c.count).toBe(0);
  });

  it("stops its reset when disposed", () => {
    const { c, seen } = counter();
    c.see(1);
    c.see(2);
    c.dispose();
    vi.advanceTimersByTime(10_000);
    expect(seen).toEqual([1]);
  });
});

describe("score_percent", () => {
  it.each([
    [0.997, 99],
    [0.424, 42],
    [1, 99],
    [0.425, 43],
    [0.004, 0],
    [Number.NaN, 0],
  ])("%d shows %i%%", (score, percent) => {
    expect(score_percent(score)).toBe(percent);
  });
});

describe("viewer drag", () => {
  it.each([
    // offset, scale, opacity, hint
    [0, 1, 1, 0],
    [40, 1 - 0.14 * (40 / 260), 1 - 40 / 320, 0],
    [90, 1 - 0.14 * (90 / 260), 1 - 90 / 320, 0.5],
    [140, 1 - 0.14 * (140 / 260), 1 - 140 / 320, 1],
    [260, 0.86, 1 - 260 / 320, 1],
    [-260, 0.86, 1 - 260 / 320, 1],
    [320, 0.86, 0, 1],
    [600, 0.86, 0, 1],
  ])("at %d px: scale %f, opacity %f, hint %f", (offset, scale, opacity, hint) => {
    expect(drag_scale(offset)).toBeCloseTo(scale, 10);
    expect(drag_opacity(offset)).toBeCloseTo(opacity, 10);
    expect(hint_opacity(offset)).toBeCloseTo(hint, 10);
  });

  it("lightens the backdrop as the photo leaves", () => {
    expect(backdrop_opacity(0)).toBeGreaterThan(backdrop_opacity(160));
    expect(backdrop_opacity(160)).toBeGreaterThan(backdrop_opacity(320));
    expect(backdrop_opacity(320)).toBe(backdrop_opacity(900));
  });

  it.each([
    [110, 0, false],
    [111, 0, true],
    [-111, 0, true],
    [20, 550, false],
    [20, 551, true],
    [20, -551, true],
    [0, 0, false],
  ])("released at %d px and %d px/s closes: %s", (offset, velocity, closes) => {
    expect(release_closes(offset, velocity)).toBe(closes);
  });
});

describe("centre_square", () => {
  it.each([
    [1280, 720, { sx: 280, sy: 0, side: 720 }],
    [720, 1280, { sx: 0, sy: 280, side: 720 }],
    [640, 640, { sx: 0, sy: 0, side: 640 }],
    [641, 480, { sx: 80.5, sy: 0, side: 480 }],
  ])("of %i x %i", (w, h, square) => {
    expect(centre_square(w, h)).toEqual(square);
  });
});
