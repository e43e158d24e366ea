import { describe, expect, it } from "vitest";
import { couple_names, format_bytes, format_event_date, format_number, format_taken_at } from "./format";

describe("format_bytes", () => {
  it.each([
    [0, "0 B"],
    [500, "500 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1024 * 1024 - 1, "1024 KB"],
    [1572864, "1.5 MB"],
    [1024 ** 3, "1.0 GB"],
    [5.25 * 1024 ** 3, "5.3 GB"],
    [Number.NaN, "—"],
    [Number.POSITIVE_INFINITY, "—"],
  ])("%d gives %j", (n, text) => {
    expect(format_bytes(n)).toBe(text);
  });
});

describe("format_event_date", () => {
  it.each([
    ["2025-02-14", "14 กุมภาพันธ์ 2568"],
    ["2024-12-31", "31 ธันวาคม 2567"],
    ["2025-01-01", "1 มกราคม 2568"],
  ])("%j gives the Thai long date", (text, shown) => {
    expect(format_event_date(text)).toBe(shown);
  });

  it.each(["14 ก.พ. 68", "วันเสาร์หน้า", "2025-02-30", "2025-13-01", "2025-2-14", "2025-02-14T10:00"])(
    "%j is shown as typed",
    (text) => {
      expect(format_event_date(text)).toBe(text);
    },
  );

  it("gives nothing for an empty date", () => {
    expect(format_event_date("")).toBeUndefined();
    expect(format_event_date(undefined)).toBeUndefined();
  });
});

describe("format_taken_at", () => {
  it("shows day, short month and the time", () => {
    expect(format_taken_at(new Date(2024, 5, 1, 14, 30).getTime())).toBe("1 มิ.ย. 14:30");
    expect(format_taken_at(new Date(2024, 0, 9, 8, 5).getTime())).toBe("9 ม.ค. 08:05");
  });

  it("gives nothing without a time", () => {
    expect(format_taken_at(undefined)).toBeUndefined();
    expect(format_taken_at(null)).toBeUndefined();
  });
});

describe("format_number", () => {
  it("groups thousands", () => {
    expect(format_number(1234567)).toBe("1,234,567");
    expect(format_number(999)).toBe("999");
  });
});

describe("couple_names", () => {
  it.each([
    ["ข้าวปั้น", "ส้มโอ", "ข้าวปั้น ♥ ส้มโอ"],
    ["ข้าวปั้น", "", "ข้าวปั้น"],
    ["", "ส้มโอ", "ส้มโอ"],
    ["", "", ""],
  ])("%j and %j give %j", (a, b, line) => {
    expect(couple_names(a, b)).toBe(line);
  });
});
