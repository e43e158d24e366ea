import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { Copy, KeyRound, QrCode, SquareTerminal } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { Spinner } from "@/components/ui/spinner";
import { renew_upload_token } from "@/lib/api";
import { notify } from "@/lib/notify";
import { keys } from "@/lib/queries";
import { tunnel_prefix } from "@/lib/tunnel";
import type { EventRecord } from "@/lib/types";
import {
  UPLOADER_BUILD_COMMAND,
  copy_to_clipboard,
  gallery_link,
  qr_image_url,
  uploader_command,
  type CopyWhat,
} from "./logic";

// navigator.clipboard is undefined on a page served over plain HTTP to another machine.
const copy = (text: string, what: CopyWhat) => copy_to_clipboard(text, what, notify, navigator.clipboard);

export function ShareTab({ event }: { event: EventRecord }) {
  const query_client = useQueryClient();
  const [renewing, set_renewing] = useState(false);
  const origin = window.location.origin;
  const link = gallery_link(origin, tunnel_prefix(), event.slug);
  const command = uploader_command(origin, event.id, event.upload_token);

  const renew = async () => {
    set_renewing(true);
    try {
      await renew_upload_token(event.id);
      notify.success("สร้าง token ใหม่แล้ว (token เดิมใช้ไม่ได้ทันที)");
      void query_client.invalidateQueries({ queryKey: keys.event(event.id) });
    } catch (err) {
      notify.failure(err);
    } finally {
      set_renewing(false);
    }
  };

  return (
    <div className="grid gap-6 lg:grid-cols-2">
      <Card>
        <CardHeader>
          <CardTitle className="flex items-center gap-2">
            <QrCode className="size-5 text-primary" />
            QR สำหรับแขก
          </CardTitle>
        </CardHeader>
        <CardContent className="flex flex-col items-center gap-5">
          <div className="rounded-2xl border bg-white p-3 shadow-sm">
            <img src={qr_image_url(event.id, origin)} alt="QR code" className="size-56 sm:size-64" />
          </div>
          <div className="w-full">
            <span className="text-xs font-medium text-muted-foreground">ลิงก์แกลเลอรี</span>
            <div className="mt-1.5 flex items-center gap-2 rounded-xl border bg-secondary/40 py-1.5 pl-3 pr-1.5">
              <code className="min-w-0 flex-1 truncate text-sm" data-part="gallery-link">
                {link}
              </code>
              <Button size="icon" variant="outline" className="size-8" aria-label="คัดลอก" onClick={() => copy(link, "ลิงก์")}>
                <Copy />
              </Button>
            </div>
          </div>
          <p className="w-full text-sm leading-relaxed text-muted-foreground">
            ปรินท์ QR ไปติดโต๊ะ/จอในงาน หรือส่งลิงก์ผ่านแชต
            {event.pin !== "" ? ` (งานนี้ล็อกด้วย PIN: ${event.pin})` : " (ตอนนี้เปิดสาธารณะ จะใส่ PIN ได้ที่แท็บตั้งค่า)"}
          </p>
        </CardContent>
      </Card>

      <Card>
        <CardHeader>
          <CardTitle className="flex items-center gap-2">
            <SquareTerminal className="size-5 text-primary" />
            Sync จากเครื่องช่างภาพ
          </CardTitle>
        </CardHeader>
        <CardContent className="flex flex-col gap-4">
          <p className="text-sm leading-relaxed text-muted-foreground">
            รันคำสั่งนี้บนเครื่องที่เก็บรูป (สร้าง binary ด้วย{" "}
            <code className="rounded bg-secondary px-1.5 py-0.5 text-[13px] text-secondary-foreground">
              {UPLOADER_BUILD_COMMAND}
            </code>
            ) แล้วระบบจะอัปโหลดรูปใหม่ทุกใบที่หล่นลงโฟลเดอร์นั้นโดยอัตโนมัติ:
          </p>
          <pre
            data-part="uploader-command"
            className="overflow-x-auto rounded-xl bg-[oklch(22%_0.012_60)] p-4 text-[13px] leading-relaxed text-[oklch(93%_0.01_85)]"
          >
            {command}
          </pre>
          <div className="flex flex-wrap gap-2">
            <Button variant="outline" onClick={() => copy(command, "คำสั่ง")}>
              <Copy />
              คัดลอกคำสั่ง
            </Button>
            <Button variant="secondary" onClick={renew} disabled={renewing}>
              {renewing ? <Spinner /> : <KeyRound />}
              สร้าง token ใหม่
            </Button>
          </div>
          <p className="text-xs text-muted-foreground">token นี้ใช้อัปโหลดเข้างานนี้งานเดียว — เผลอรั่วก็กดสร้างใหม่ได้ทันที</p>
        </CardContent>
      </Card>
    </div>
  );
}
