import { useState, type ChangeEvent, type FormEvent } from "react";
import { useNavigate } from "react-router";
import { useQueryClient } from "@tanstack/react-query";
import { Download, TriangleAlert } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import {
  Dialog,
  DialogClose,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { Spinner } from "@/components/ui/spinner";
import { Switch } from "@/components/ui/switch";
import { delete_event, save_event_settings } from "@/lib/api";
import { format_number } from "@/lib/format";
import { notify } from "@/lib/notify";
import { keys } from "@/lib/queries";
import type { EventRecord } from "@/lib/types";
import {
  delete_event_title,
  deleted_text,
  settings_body,
  settings_changed,
  settings_from_event,
  type SettingsForm,
} from "./logic";

type TextField = Exclude<keyof SettingsForm, "face_enabled">;

/**
 * The event's settings. The form takes the event's values once, when the tab opens, so that
 * polls never overwrite what is being typed; the save button compares it with the newest event.
 */
export function SettingsTab({ event }: { event: EventRecord }) {
  const query_client = useQueryClient();
  const navigate = useNavigate();
  const [form, set_form] = useState<SettingsForm>(() => settings_from_event(event));
  const [saving, set_saving] = useState(false);
  const [confirm_open, set_confirm_open] = useState(false);
  const [deleting, set_deleting] = useState(false);
  const path = `/api/events/${encodeURIComponent(event.id)}`;

  const field = (name: TextField, transform: (v: string) => string = (v) => v) => ({
    id: `settings-${name}`,
    value: form[name],
    onChange: (e: ChangeEvent<HTMLInputElement>) => {
      const value = transform(e.target.value);
      set_form((f) => ({ ...f, [name]: value }));
    },
  });

  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (saving || !settings_changed(form, event)) return;
    set_saving(true);
    try {
      const saved = await save_event_settings(event.id, settings_body(form));
      // The server normalises the slug ("my-party" is stored as "myparty") and trims the texts;
      // the form shows what was stored, not what was typed, or it would name an address that
      // does not exist and keep offering to save.
      set_form(settings_from_event(saved));
      notify.success("บันทึกการตั้งค่าแล้ว");
      void query_client.invalidateQueries({ queryKey: keys.event(event.id) });
    } catch (err) {
      notify.failure(err);
    } finally {
      set_saving(false);
    }
  };

  const confirm_delete = async () => {
    set_deleting(true);
    try {
      await delete_event(event.id);
      notify.success(deleted_text(event.title));
      set_confirm_open(false);
      navigate("/admin");
    } catch (err) {
      notify.failure(err);
      set_deleting(false);
    }
  };

  return (
    <div className="grid items-start gap-6 lg:grid-cols-2">
      <Card>
        <CardHeader>
          <CardTitle>ข้อมูลงาน</CardTitle>
        </CardHeader>
        <CardContent>
          <form onSubmit={save} className="flex flex-col gap-4">
            <div className="flex flex-col gap-2">
              <Label htmlFor="settings-title">ชื่องาน</Label>
              <Input {...field("title")} />
            </div>
            <div className="grid gap-4 sm:grid-cols-2">
              <div className="flex flex-col gap-2">
                <Label htmlFor="settings-partner_a">คู่สมรส A</Label>
                <Input {...field("partner_a")} />
              </div>
              <div className="flex flex-col gap-2">
                <Label htmlFor="settings-partner_b">คู่สมรส B</Label>
                <Input {...field("partner_b")} />
              </div>
            </div>
            <div className="grid gap-4 sm:grid-cols-2">
              <div className="flex flex-col gap-2">
                <Label htmlFor="settings-event_date">วันจัดงาน</Label>
                <Input {...field("event_date")} type="date" />
              </div>
              <div className="flex flex-col gap-2">
                <Label htmlFor="settings-pin">PIN (เว้นว่าง = สาธารณะ)</Label>
                <Input {...field("pin")} maxLength={12} />
              </div>
            </div>
            <div className="flex flex-col gap-2">
              <Label htmlFor="settings-slug">ลิงก์ (slug)</Label>
              <Input {...field("slug", (v) => v.toLowerCase())} />
            </div>
            <div className="flex items-center justify-between gap-4 rounded-xl border bg-secondary/40 px-4 py-3">
              <div className="flex flex-col gap-1">
                <Label htmlFor="settings-face">ค้นหาด้วยใบหน้า</Label>
                <span className="text-xs text-muted-foreground" data-part="face-line">
                  {form.face_enabled ? "เปิด — แขกถ่ายเซลฟี่หารูปตัวเองได้" : "ปิด — ลบข้อมูลใบหน้าทั้งหมดของงานนี้"}
                </span>
              </div>
              <Switch
                id="settings-face"
                checked={form.face_enabled}
                onCheckedChange={(on) => set_form((f) => ({ ...f, face_enabled: on }))}
              />
            </div>
            <div>
              <Button type="submit" disabled={saving || !settings_changed(form, event)}>
                {saving && <Spinner />}
                บันทึก
              </Button>
            </div>
          </form>
        </CardContent>
      </Card>

      <div className="flex flex-col gap-6">
        <Card>
          <CardHeader>
            <CardTitle>ดาวน์โหลด</CardTitle>
          </CardHeader>
          <CardContent className="flex flex-col items-start gap-4">
            <p className="text-sm text-muted-foreground">คู่สมรสขอไฟล์ทั้งหมด — ดึง zip ไฟล์ต้นฉบับทั้งงาน</p>
            <Button asChild variant="outline">
              <a href={`${path}/download.zip`} download>
                <Download />
                ดาวน์โหลดทั้งงาน (.zip)
              </a>
            </Button>
          </CardContent>
        </Card>

        <Card className="border-destructive/60">
          <CardHeader>
            <CardTitle className="flex items-center gap-2 text-destructive">
              <TriangleAlert className="size-5" />
              โซนอันตราย
            </CardTitle>
          </CardHeader>
          <CardContent className="flex flex-col items-start gap-4">
            <p className="text-sm text-muted-foreground">
              ลบงานนี้พร้อมรูปทั้งหมด ({format_number(event.total)} รูป) — การกระทำนี้ย้อนกลับไม่ได้
            </p>
            <Button variant="destructive" onClick={() => set_confirm_open(true)}>
              ลบงานนี้ถาวร
            </Button>
          </CardContent>
        </Card>
      </div>

      <Dialog open={confirm_open} onOpenChange={(open) => !deleting && set_confirm_open(open)}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>{delete_event_title(event.title)}</DialogTitle>
            <DialogDescription>
              รูป {format_number(event.total)} ใบ ไฟล์ต้นฉบับ และข้อมูลใบหน้าทั้งหมดจะถูกลบ ย้อนกลับไม่ได้
            </DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <DialogClose asChild>
              <Button variant="outline" disabled={deleting}>
                ยกเลิก
              </Button>
            </DialogClose>
            <Button variant="destructive" onClick={confirm_delete} disabled={deleting}>
              {deleting && <Spinner />}
              {deleting ? "กำลังลบ…" : "ใช่ ลบเลย"}
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </div>
  );
}
