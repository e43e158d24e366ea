import { useEffect, useRef, useState, type DragEvent } from "react";
import { AnimatePresence, motion } from "motion/react";
import { Camera, Download, Images, Search, ScanFace, ShieldCheck, Upload } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Spinner } from "@/components/ui/spinner";
import { download_found_photos, photo_file_url, search_selfie, type SearchReply } from "@/lib/api";
import { format_number } from "@/lib/format";
import { notify } from "@/lib/notify";
import { cn } from "@/lib/utils";
import { CameraCapture } from "./CameraCapture";
import { ScoreBadge } from "./ScoreBadge";
import { zip_download_text } from "./rules";

type SearchState = "idle" | "ready" | "searching" | "done";

export const NOT_AN_IMAGE_TEXT = "กรุณาเลือกไฟล์รูปภาพ";

/** A chosen selfie and the address of its preview, released when it is replaced or forgotten. */
interface Chosen {
  image: Blob;
  preview: string;
}

/** Finds the gallery's photos that show the visitor, from a selfie, and downloads them as a ZIP. */
export function SelfieSearch({ slug }: { slug: string }) {
  const [state, setState] = useState<SearchState>("idle");
  const [chosen, setChosen] = useState<Chosen | null>(null);
  const [reply, setReply] = useState<SearchReply | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [camera, setCamera] = useState(false);
  const [drag_over, setDragOver] = useState(false);
  const file_input = useRef<HTMLInputElement>(null);

  // The preview's address is released whenever the image is replaced or forgotten, and when the
  // screen goes.
  const preview_ref = useRef<string | null>(null);
  function replace(next: Chosen | null) {
    if (preview_ref.current) URL.revokeObjectURL(preview_ref.current);
    preview_ref.current = next?.preview ?? null;
    setChosen(next);
  }
  useEffect(
    () => () => {
      if (preview_ref.current) URL.revokeObjectURL(preview_ref.current);
    },
    [],
  );

  function choose(image: Blob | undefined) {
    if (!image) return;
    if (!image.type.startsWith("image/")) {
      notify.error(NOT_AN_IMAGE_TEXT);
      return;
    }
    replace({ image, preview: URL.createObjectURL(image) });
    setReply(null);
    setState("ready");
  }

  function forget() {
    replace(null);
    setReply(null);
    setState("idle");
  }

  async function search() {
    if (!chosen) return;
    setState("searching");
    try {
      const r = await search_selfie(slug, chosen.image);
      setReply(r);
      setState("done");
    } catch (err) {
      notify.failure(err);
      setState("ready");
    }
  }

  async function download() {
    if (!reply || !(reply.count > 0) || downloading) return;
    setDownloading(true);
    try {
      await download_found_photos(slug, reply.results.map((r) => r.photo_id));
    } catch (err) {
      notify.failure(err);
    } finally {
      setDownloading(false);
    }
  }

  function on_drop(e: DragEvent) {
    e.preventDefault();
    setDragOver(false);
    if (state !== "idle" && state !== "ready") return;
    choose(e.dataTransfer.files[0]);
  }

  return (
    <div className="mx-auto flex w-full max-w-3xl flex-col gap-6" data-part="selfie-search">
      <div className="flex flex-col items-center gap-2 text-center">
        <motion.div
          className="flex size-14 items-center justify-center rounded-2xl bg-secondary text-primary"
          animate={{ scale: [1, 1.07, 1] }}
          transition={{ duration: 2.6, repeat: Infinity, ease: "easeInOut" }}
        >
          <ScanFace className="size-7" />
        </motion.div>
        <h2 className="font-display text-2xl font-semibold">หารูปของตัวเอง</h2>
        <p className="max-w-md text-sm leading-relaxed text-muted-foreground">
          ถ่ายเซลฟี่หรือเลือกรูปที่มีหน้าคุณ แล้วระบบจะหารูปทั้งหมดในงานที่คุณอยู่ในเฟรม
        </p>
      </div>

      {(state === "idle" || state === "ready") && (
        <div className="flex flex-col gap-3">
          <div
            data-part="drop-area"
            onDragOver={(e) => {
              e.preventDefault();
              setDragOver(true);
            }}
            onDragLeave={() => setDragOver(false)}
            onDrop={on_drop}
            className={cn(
              "flex flex-col items-center gap-4 rounded-2xl border-2 border-dashed bg-card/60 px-5 py-8 text-center transition-colors",
              drag_over && "border-primary bg-secondary/70",
            )}
          >
            {state === "idle" || !chosen ? (
              <>
                <div className="flex size-12 items-center justify-center rounded-full bg-secondary text-muted-foreground">
                  <Upload className="size-5" />
                </div>
                <p className="text-sm text-muted-foreground">ลากรูปมาวางที่นี่ หรือ</p>
                <div className="flex w-full flex-col justify-center gap-2 sm:w-auto sm:flex-row">
                  <Button size="lg" onClick={() => setCamera(true)}>
                    <Camera />
                    ถ่ายเซลฟี่
                  </Button>
                  <Button size="lg" variant="outline" onClick={() => file_input.current?.click()}>
                    <Images />
                    เลือกจากคลังรูป
                  </Button>
                </div>
              </>
            ) : (
              <>
                <img
                  src={chosen.preview}
                  alt="selfie"
                  data-part="selfie-preview"
                  className="size-48 rounded-2xl object-cover shadow-md sm:size-56"
                />
                <div className="flex w-full flex-col justify-center gap-2 sm:w-auto sm:flex-row">
                  <Button size="lg" onClick={search}>
                    <Search />
                    ค้นหาเลย
                  </Button>
                  <Button size="lg" variant="outline" onClick={forget}>
                    เลือกรูปใหม่
                  </Button>
                </div>
              </>
            )}
            <input
              ref={file_input}
              type="file"
              accept="image/*"
              className="hidden"
              data-part="file-input"
              onChange={(e) => {
                choose(e.target.files?.[0]);
                e.target.value = ""; // the same file chosen again still counts as a choice
              }}
            />
          </div>
          <p className="flex items-center justify-center gap-1.5 text-xs text-muted-foreground">
            <ShieldCheck className="size-3.5 shrink-0" />
            รูปเซลฟี่ใช้เฉพาะการค้นหาเท่านั้น ไม่ถูกบันทึกลงเซิร์ฟเวอร์
          </p>
        </div>
      )}

      {state === "searching" && (
        <div className="flex flex-col items-center gap-3 py-12 text-center" data-part="searching">
          <motion.div
            className="text-primary"
            animate={{ scale: [1, 1.12, 1], rotate: [0, 8, -8, 0] }}
            transition={{ duration: 1.4, repeat: Infinity, ease: "easeInOut" }}
          >
            <ScanFace className="size-12" />
          </motion.div>
          <p className="font-medium">กำลังค้นหารูปของคุณ…</p>
          <p className="text-sm text-muted-foreground">ใช้เวลาไม่กี่วินาที</p>
        </div>
      )}

      {state === "done" && reply && (
        <div className="flex flex-col gap-5" data-part="search-done">
          <div className="flex flex-col items-center gap-2 text-center">
            {reply.count > 0 ? (
              <h3 className="font-display text-xl font-semibold" data-part="found-heading">
                เจอรูปของคุณ{" "}
                <motion.span
                  key={reply.count}
                  className="inline-block text-primary"
                  initial={{ scale: 1.35 }}
                  animate={{ scale: 1 }}
                  transition={{ type: "spring", stiffness: 400, damping: 15 }}
                >
                  {format_number(reply.count)}
                </motion.span>{" "}
                รูป 🎉
              </h3>
            ) : (
              <h3 className="font-display text-xl font-semibold">ยังไม่พบรูปที่คล้ายกัน</h3>
            )}
            {reply.message !== "" && (
              <p className="max-w-md text-sm text-muted-foreground" data-part="search-message">
                {reply.message}
              </p>
            )}
            <div className="mt-2 flex w-full flex-col justify-center gap-2 sm:w-auto sm:flex-row">
              {reply.count > 0 && (
                <Button size="lg" onClick={download} disabled={downloading}>
                  {downloading ? <Spinner /> : <Download />}
                  {zip_download_text(reply.count)}
                </Button>
              )}
              <Button size="lg" variant="outline" onClick={forget}>
                ค้นหาใหม่
              </Button>
            </div>
          </div>
          <div className="grid grid-cols-2 gap-2.5 sm:grid-cols-3 lg:grid-cols-4" data-part="matches">
            {reply.results.map((r, i) => (
              <motion.a
                key={`${r.photo_id}-${i}`}
                href={photo_file_url(r.photo_id, "web")}
                target="_blank"
                rel="noreferrer"
                data-photo-id={r.photo_id}
                className="relative block aspect-square overflow-hidden rounded-xl bg-muted shadow-sm"
                initial={{ opacity: 0, scale: 0.96 }}
                animate={{ opacity: 1, scale: 1 }}
                transition={{ delay: Math.min(i, 24) * 0.03, duration: 0.25 }}
              >
                <img
                  src={photo_file_url(r.photo_id, "thumb")}
                  alt="match"
                  loading="lazy"
                  className="size-full object-cover"
                />
                <ScoreBadge score={r.score} className="absolute bottom-1.5 right-1.5" />
              </motion.a>
            ))}
          </div>
        </div>
      )}

      <AnimatePresence>
        {camera && <CameraCapture on_capture={choose} on_close={() => setCamera(false)} />}
      </AnimatePresence>
    </div>
  );
}
