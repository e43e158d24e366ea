import { useState, type ChangeEvent, type FormEvent } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { Plus } from "lucide-react";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogClose,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  DialogTrigger,
} from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { Spinner } from "@/components/ui/spinner";
import { Switch } from "@/components/ui/switch";
import { create_event } from "@/lib/api";
import { notify } from "@/lib/notify";
import { keys } from "@/lib/queries";
import { created_text } from "./logic";

const START = { title: "", partner_a: "", partner_b: "", event_date: "", pin: "", face_enabled: true };

/** The create button and its dialog; what was typed stays when the dialog is closed unsent. */
export function CreateEventDialog() {
  const query_client = useQueryClient();
  const [open, set_open] = useState(false);
  const [form, set_form] = useState(START);
  const [sending, set_sending] = useState(false);
  const title = form.title.trim();

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (sending || title === "") return;
    set_sending(true);
    try {
      const created = await create_event({
        title,
        partner_a: form.partner_a,
        partner_b: form.partner_b,
        event_date: form.event_date,
        pin: form.pin,
        face_enabled: form.face_enabled,
      });
      notify.success(created_text(created.title));
      set_open(false);
      set_form(START);
      void query_client.invalidateQueries({ queryKey: keys.events() });
    } catch (err) {
      notify.failure(err);
    } finally {
      set_sending(false);
    }
  };

  const field = (name: "title" | "partner_a" | "partner_b" | "event_date" | "pin") => ({
    id: `new-event-${name}`,
    value: form[name],
    onChange: (e: ChangeEvent<HTMLInputElement>) => set_form((f) => ({ ...f, [name]: e.target.value })),
  });

  return (
    <Dialog open={open} onOpenChange={set_open}>
      <DialogTrigger asChild>
        <Button className="rounded-full">
          <Plus />
          สร้างงานใหม่
        </Button>
      </DialogTrigger>
      <DialogContent>
        <DialogHeader>
          <DialogTitle className="font-display text-xl">สร้างงานใหม่</DialogTitle>
          <DialogDescription>ระบบจะสร้างลิงก์สาธารณะ + QR + upload token ให้อัตโนมัติ</DialogDescription>
        </DialogHeader>
        <form onSubmit={submit} className="flex flex-col gap-4">
          <div className="flex flex-col gap-2">
            <Label htmlFor="new-event-title">ชื่องาน *</Label>
            <Input {...field("title")} placeholder="งานแต่งข้าวปั้น & ส้มโอ" required />
          </div>
          <div className="grid gap-4 sm:grid-cols-2">
            <div className="flex flex-col gap-2">
              <Label htmlFor="new-event-partner_a">คู่สมรส A</Label>
              <Input {...field("partner_a")} placeholder="ข้าวปั้น" />
            </div>
            <div className="flex flex-col gap-2">
              <Label htmlFor="new-event-partner_b">คู่สมรส B</Label>
              <Input {...field("partner_b")} placeholder="ส้มโอ" />
            </div>
          </div>
          <div className="grid gap-4 sm:grid-cols-2">
            <div className="flex flex-col gap-2">
              <Label htmlFor="new-event-event_date">วันจัดงาน</Label>
              <Input {...field("event_date")} type="date" />
            </div>
            <div className="flex flex-col gap-2">
              <Label htmlFor="new-event-pin">PIN (ไม่บังคับ)</Label>
              <Input {...field("pin")} placeholder="เช่น 2468" maxLength={12} />
            </div>
          </div>
          <div className="flex items-center justify-between gap-4 rounded-xl border bg-secondary/40 px-4 py-3">
            <div className="flex flex-col gap-1">
              <Label htmlFor="new-event-face">เปิดค้นหาด้วยใบหน้า</Label>
              <span className="text-xs text-muted-foreground">แขกถ่ายเซลฟี่หารูปตัวเองได้</span>
            </div>
            <Switch
              id="new-event-face"
              checked={form.face_enabled}
              onCheckedChange={(on) => set_form((f) => ({ ...f, face_enabled: on }))}
            />
          </div>
          <DialogFooter className="mt-2">
            <DialogClose asChild>
              <Button variant="outline">ยกเลิก</Button>
            </DialogClose>
            <Button type="submit" disabled={sending || title === ""}>
              {sending && <Spinner />}
              สร้างงาน
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
