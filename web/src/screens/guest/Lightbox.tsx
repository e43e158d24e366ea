import { useEffect, useRef, useState, type MouseEvent } from "react";
import { AnimatePresence, motion, useMotionValue, useTransform, type PanInfo } from "motion/react";
import { ChevronLeft, ChevronRight, Download, X } from "lucide-react";
import { photo_file_url } from "@/lib/api";
import { format_bytes, format_taken_at } from "@/lib/format";
import { useMotionDistance } from "@/lib/motion";
import type { Photo } from "@/lib/types";
import { backdrop_opacity, drag_opacity, drag_scale, hint_opacity, release_closes, viewer_position_text } from "./rules";

/** How far a photo slides in from the side it comes from. */
const SLIDE_PX = 90;

/**
 * The full-screen viewer over the gallery. `index` is the photo shown; moving and closing go
 * through `on_index` and `on_close`, so the gallery owns the position.
 */
export function Lightbox({
  items,
  index,
  on_index,
  on_close,
}: {
  items: readonly Photo[];
  index: number;
  on_index: (index: number) => void;
  on_close: () => void;
}) {
  const photo = items[index];
  const has_prev = index > 0;
  const has_next = index < items.length - 1;
  // +1 when the new photo comes from the right (next), -1 from the left (previous).
  const [direction, setDirection] = useState(0);
  const slide = useMotionDistance(SLIDE_PX);

  const y = useMotionValue(0);
  const scale = useTransform(y, drag_scale);
  const opacity = useTransform(y, drag_opacity);
  const hint = useTransform(y, hint_opacity);
  const backdrop = useTransform(y, (v) => `rgba(8, 6, 5, ${backdrop_opacity(v)})`);

  function go(step: 1 | -1) {
    const next = index + step;
    if (next < 0 || next >= items.length) return;
    setDirection(step);
    on_index(next);
  }

  useEffect(() => {
    function on_key(e: KeyboardEvent) {
      if (e.key === "Escape") on_close();
      else if (e.key === "ArrowRight") go(1);
      else if (e.key === "ArrowLeft") go(-1);
      else return;
      e.preventDefault();
    }
    window.addEventListener("keydown", on_key);
    return () => window.removeEventListener("keydown", on_key);
  });

  // The page behind stays where it is while the viewer is open.
  useEffect(() => {
    const before = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    return () => {
      document.body.style.overflow = before;
    };
  }, []);

  // A drag that starts on the dark area around the photo ends with a click there; that click
  // must not close the viewer that the release has just decided to keep.
  const dragged = useRef(false);

  function on_drag_end(_e: unknown, info: PanInfo) {
    if (release_closes(info.offset.y, info.velocity.y)) on_close();
    else setTimeout(() => (dragged.current = false), 0);
  }

  const close_on_backdrop = (e: MouseEvent) => {
    if (dragged.current) return;
    if (e.target === e.currentTarget) on_close();
  };

  if (!photo) return null;
  const taken = format_taken_at(photo.taken_at);

  return (
    <motion.div
      role="dialog"
      aria-modal="true"
      aria-label={photo.filename}
      data-part="lightbox"
      className="fixed inset-0 z-50 flex flex-col text-white"
      style={{ backgroundColor: backdrop }}
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      exit={{ opacity: 0 }}
      transition={{ duration: 0.2 }}
      onClick={close_on_backdrop}
    >
      <div className="flex items-start gap-3 px-4 pb-2 pt-[max(0.75rem,env(safe-area-inset-top))] sm:px-6">
        <div className="min-w-0 flex-1">
          <p className="truncate text-sm font-medium">{photo.filename}</p>
          <p className="truncate text-xs text-white/60">
            {taken && <span>{taken} · </span>}
            {photo.width}×{photo.height} · {format_bytes(photo.bytes)}
          </p>
        </div>
        <a
          href={photo_file_url(photo.id, "orig")}
          download={photo.filename}
          title="ดาวน์โหลดไฟล์ต้นฉบับ"
          aria-label="ดาวน์โหลดไฟล์ต้นฉบับ"
          className="flex size-10 items-center justify-center rounded-full bg-white/10 transition-colors hover:bg-white/20"
        >
          <Download className="size-5" />
        </a>
        <button
          type="button"
          onClick={on_close}
          title="ปิด (Esc)"
          aria-label="ปิด (Esc)"
          className="flex size-10 items-center justify-center rounded-full bg-white/10 transition-colors hover:bg-white/20"
        >
          <X className="size-5" />
        </button>
      </div>

      <div className="relative flex min-h-0 flex-1 items-center justify-center overflow-hidden" onClick={close_on_backdrop}>
        {/* The drag moves, shrinks and fades this frame; the photo inside it slides on moves. */}
        <motion.div
          data-part="lightbox-drag"
          className="flex size-full cursor-grab touch-none items-center justify-center px-2 active:cursor-grabbing sm:px-16"
          style={{ y, scale, opacity }}
          drag="y"
          dragSnapToOrigin
          dragElastic={1}
          dragMomentum={false}
          onDragStart={() => (dragged.current = true)}
          onDragEnd={on_drag_end}
          onClick={close_on_backdrop}
        >
          <AnimatePresence initial={false} custom={direction} mode="popLayout">
            <motion.img
              key={photo.id}
              src={photo_file_url(photo.id, "web")}
              alt={photo.filename}
              draggable={false}
              data-part="lightbox-photo"
              custom={direction}
              variants={{
                enter: (d: number) => ({ x: d * slide, opacity: 0 }),
                center: { x: 0, opacity: 1 },
                exit: (d: number) => ({ x: -d * slide, opacity: 0 }),
              }}
              initial="enter"
              animate="center"
              exit="exit"
              transition={{ duration: 0.25, ease: "easeOut" }}
              className="max-h-full max-w-full select-none rounded-sm object-contain shadow-2xl"
              onClick={(e) => e.stopPropagation()}
            />
          </AnimatePresence>
        </motion.div>
        <motion.div
          className="pointer-events-none absolute bottom-6 left-1/2 -translate-x-1/2 rounded-full bg-white/15 px-4 py-1.5 text-sm backdrop-blur"
          style={{ opacity: hint }}
        >
          ปล่อยเพื่อปิด
        </motion.div>
        {has_prev && (
          <button
            type="button"
            onClick={() => go(-1)}
            aria-label="ก่อนหน้า"
            title="ก่อนหน้า"
            className="absolute left-2 top-1/2 flex size-11 -translate-y-1/2 items-center justify-center rounded-full bg-white/10 backdrop-blur transition-colors hover:bg-white/25 sm:left-4"
          >
            <ChevronLeft className="size-6" />
          </button>
        )}
        {has_next && (
          <button
            type="button"
            onClick={() => go(1)}
            aria-label="ถัดไป"
            title="ถัดไป"
            className="absolute right-2 top-1/2 flex size-11 -translate-y-1/2 items-center justify-center rounded-full bg-white/10 backdrop-blur transition-colors hover:bg-white/25 sm:right-4"
          >
            <ChevronRight className="size-6" />
          </button>
        )}
      </div>

      <p
        data-part="lightbox-position"
        className="px-4 pb-[max(0.75rem,env(safe-area-inset-bottom))] pt-2 text-center text-xs text-white/60"
      >
        {viewer_position_text(index, items.length)}
      </p>
    </motion.div>
  );
}
