import { useRef, useState, type DragEvent } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { motion, useReducedMotion } from "motion/react";
import { CircleCheck, CloudUpload, FileWarning } from "lucide-react";
import { Card } from "@/components/ui/card";
import { Spinner } from "@/components/ui/spinner";
import { upload_files } from "@/lib/api";
import { notify } from "@/lib/notify";
import { keys } from "@/lib/queries";
import { cn } from "@/lib/utils";
import { upload_batch, type UploadItem } from "./logic";

export function PhotoUploader({ event_id }: { event_id: string }) {
  const query_client = useQueryClient();
  const reduce = useReducedMotion();
  const input = useRef<HTMLInputElement>(null);
  const [dragging, set_dragging] = useState(false);
  const [uploading, set_uploading] = useState(false);
  const [items, set_items] = useState<UploadItem[]>([]);
  // The state flag lags a render behind; a second drop in the same moment must see the batch too.
  const running = useRef(false);

  const start = (files: File[]) => {
    // One batch at a time: a second one would replace the list under the first one's progress.
    if (running.current) return;
    void upload_batch(files, {
      send: (photos, on_progress, on_done) => upload_files(event_id, photos, on_progress, on_done),
      set_running: (on) => {
        running.current = on;
        set_uploading(on);
      },
      set_items,
      warn: notify.warning,
      success: notify.success,
      failure: notify.failure,
      refresh: () => {
        void query_client.invalidateQueries({ queryKey: keys.event(event_id) });
        void query_client.invalidateQueries({ queryKey: keys.event_photos(event_id) });
      },
    });
  };

  const on_drop = (e: DragEvent) => {
    e.preventDefault();
    set_dragging(false);
    start(Array.from(e.dataTransfer.files));
  };

  return (
    <Card className="p-5 sm:p-6">
      <motion.div
        role="button"
        tabIndex={0}
        data-part="drop-area"
        aria-disabled={uploading}
        animate={{ scale: dragging && !reduce ? 1.015 : 1 }}
        transition={{ type: "spring", stiffness: 300, damping: 22 }}
        onClick={() => {
          if (!uploading) input.current?.click();
        }}
        onKeyDown={(e) => {
          if ((e.key === "Enter" || e.key === " ") && !uploading) {
            e.preventDefault();
            input.current?.click();
          }
        }}
        onDragOver={(e) => {
          e.preventDefault();
          set_dragging(true);
        }}
        onDragLeave={() => set_dragging(false)}
        onDrop={on_drop}
        className={cn(
          "flex cursor-pointer flex-col items-center justify-center gap-3 rounded-2xl border-2 border-dashed px-6 py-12 text-center outline-none transition-colors focus-visible:ring-[3px] focus-visible:ring-ring/40",
          dragging ? "border-primary bg-primary/5 text-primary" : "border-border bg-secondary/30 hover:bg-secondary/50",
          uploading && "cursor-default",
        )}
      >
        <motion.div
          animate={reduce ? undefined : { y: [0, -6, 0] }}
          transition={{ duration: 2.2, repeat: Infinity, ease: "easeInOut" }}
          className={cn(
            "flex size-14 items-center justify-center rounded-full",
            dragging ? "bg-primary text-primary-foreground" : "bg-card text-primary shadow-sm",
          )}
        >
          <CloudUpload className="size-7" />
        </motion.div>
        <p className="font-medium">ลากรูปมาวางที่นี่ หรือคลิกเพื่อเลือกไฟล์</p>
        <p className="text-sm text-muted-foreground">รองรับ JPG / PNG / WebP — หลายร้อยรูปได้ในครั้งเดียว</p>
      </motion.div>
      <input
        ref={input}
        type="file"
        multiple
        accept=".jpg,.jpeg,.png,.webp,image/*"
        className="hidden"
        data-part="file-input"
        onChange={(e) => {
          const files = Array.from(e.target.files ?? []);
          // Cleared at once, so that choosing the same files again is a change too.
          e.target.value = "";
          start(files);
        }}
      />
      {items.length > 0 && (
        <ul className="mt-4 max-h-56 space-y-1 overflow-y-auto rounded-xl border bg-card p-2" data-part="upload-list">
          {items.map((item, i) => (
            <li
              key={`${i}-${item.name}`}
              data-state={item.done ? "done" : item.failed ? "failed" : "sending"}
              className="flex items-center gap-2.5 rounded-lg px-2 py-1.5 text-sm"
            >
              {item.done ? (
                <CircleCheck className="size-4 shrink-0 text-emerald-600" />
              ) : item.failed ? (
                <FileWarning className="size-4 shrink-0 text-destructive" />
              ) : (
                <Spinner className="shrink-0 text-primary" />
              )}
              <span className="min-w-0 flex-1 truncate">{item.name}</span>
              {!item.done && !item.failed && (
                <span className="shrink-0 tabular-nums text-xs text-muted-foreground">{item.percent}%</span>
              )}
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}
