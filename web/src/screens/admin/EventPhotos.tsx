import { useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { AnimatePresence, motion } from "motion/react";
import { FileWarning, Trash2 } from "lucide-react";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogClose,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { Spinner } from "@/components/ui/spinner";
import { delete_photo, photo_file_url } from "@/lib/api";
import { format_number } from "@/lib/format";
import { notify } from "@/lib/notify";
import { keys, queries } from "@/lib/queries";
import type { Photo } from "@/lib/types";

function PhotoTile({ photo, on_delete }: { photo: Photo; on_delete: () => void }) {
  const ratio = photo.width > 0 && photo.height > 0 ? `${photo.width} / ${photo.height}` : "4 / 5";
  return (
    <motion.div
      initial={{ opacity: 0, scale: 0.92 }}
      animate={{ opacity: 1, scale: 1 }}
      exit={{ opacity: 0, scale: 0.92 }}
      transition={{ duration: 0.2 }}
      data-part="photo-tile"
      data-status={photo.status}
      className="group relative overflow-hidden rounded-xl border bg-muted"
    >
      {photo.status === "ready" ? (
        <img
          src={photo_file_url(photo.id, "thumb")}
          alt={photo.filename}
          loading="lazy"
          style={{ aspectRatio: ratio }}
          className="block w-full object-cover"
        />
      ) : photo.status === "failed" ? (
        <div className="flex aspect-square flex-col items-center justify-center gap-2 p-3 text-center">
          <FileWarning className="size-7 text-destructive" />
          <span className="w-full truncate text-xs text-muted-foreground">{photo.filename}</span>
        </div>
      ) : (
        <div className="flex aspect-square flex-col items-center justify-center gap-2 text-xs text-muted-foreground">
          <Spinner className="size-6 text-primary" />
          กำลังประมวลผล…
        </div>
      )}
      <button
        type="button"
        title="ลบรูป"
        aria-label="ลบรูป"
        onClick={on_delete}
        className="absolute right-2 top-2 flex size-8 items-center justify-center rounded-full bg-black/60 text-white opacity-0 shadow transition-opacity hover:bg-destructive focus-visible:opacity-100 group-hover:opacity-100"
      >
        <Trash2 className="size-4" />
      </button>
    </motion.div>
  );
}

export function EventPhotos({ event_id }: { event_id: string }) {
  const query_client = useQueryClient();
  const photos = useQuery(queries.event_photos(event_id));
  const [target, set_target] = useState<Photo | null>(null);
  const [deleting, set_deleting] = useState(false);

  const confirm = async () => {
    if (!target || deleting) return;
    set_deleting(true);
    try {
      await delete_photo(target.id);
      notify.success("ลบรูปแล้ว");
      set_target(null);
      void query_client.invalidateQueries({ queryKey: keys.event_photos(event_id) });
      void query_client.invalidateQueries({ queryKey: keys.event(event_id) });
    } catch (err) {
      notify.failure(err);
    } finally {
      set_deleting(false);
    }
  };

  return (
    <section>
      <h2 className="mb-4 text-xl font-semibold">
        {photos.data ? `รูปทั้งหมด (${format_number(photos.data.total)})` : "รูปทั้งหมด"}
      </h2>
      <div className="masonry-3" data-part="photo-grid">
        <AnimatePresence>
          {photos.data?.items.map((photo) => (
            <PhotoTile key={photo.id} photo={photo} on_delete={() => set_target(photo)} />
          ))}
        </AnimatePresence>
      </div>
      <Dialog open={target !== null} onOpenChange={(open) => !open && !deleting && set_target(null)}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>ลบรูปนี้?</DialogTitle>
            <DialogDescription>ไฟล์ต้นฉบับและข้อมูลใบหน้าของรูปนี้จะถูกลบถาวร</DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <DialogClose asChild>
              <Button variant="outline">ยกเลิก</Button>
            </DialogClose>
            <Button variant="destructive" onClick={confirm} disabled={deleting}>
              {deleting && <Spinner />}
              ลบถาวร
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </section>
  );
}
