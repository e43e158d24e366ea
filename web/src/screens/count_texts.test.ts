import { describe, expect, it } from "vitest";
import { skip_warning_text, upload_success_text } from "./admin/logic";
import { new_photos_text, viewer_position_text, zip_download_text } from "./guest/rules";

// Every text that carries a count groups it like the rest of the screens do ("1,234"), so a
// wedding with thousands of photos never shows a bare "1234".
describe("texts with a count", () => {
  it.each([
    ["upload toast", upload_success_text(1234, 0), "อัปโหลด 1,234 รูป — กำลังประมวลผลให้พร้อมชม"],
    [
      "upload toast with duplicates",
      upload_success_text(1234, 1234),
      "อัปโหลด 1,234 รูป (ข้ามซ้ำ 1,234) — กำลังประมวลผลให้พร้อมชม",
    ],
    ["skip warning", skip_warning_text(1234), "ข้าม 1,234 ไฟล์ที่ไม่ใช่ jpg/png/webp"],
    ["selfie download button", zip_download_text(1234), "ดาวน์โหลด 1,234 รูป (.zip)"],
    ["new-photo notice", new_photos_text(1234), "มีรูปใหม่ +1,234 รูป — กดดู"],
    [
      "viewer position",
      viewer_position_text(1233, 1234),
      "1,234 / 1,234 · กด ← → เพื่อเลื่อนดู หรือลากรูปลงเพื่อปิด",
    ],
  ])("%s", (_what, text, expected) => {
    expect(text).toBe(expected);
  });

  it("keeps small counts as they are", () => {
    expect(viewer_position_text(0, 12)).toBe("1 / 12 · กด ← → เพื่อเลื่อนดู หรือลากรูปลงเพื่อปิด");
    expect(zip_download_text(3)).toBe("ดาวน์โหลด 3 รูป (.zip)");
  });
});
