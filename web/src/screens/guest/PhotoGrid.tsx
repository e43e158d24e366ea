import { motion } from "motion/react";
import { photo_file_url } from "@/lib/api";
import { useMotionDistance } from "@/lib/motion";
import type { Photo } from "@/lib/types";

/** Tiles appear one after another this far apart (seconds). */
const STAGGER_S = 0.035;
/**
 * Past this many tiles the stagger stops growing: with hundreds of photos the last ones would
 * otherwise stay invisible for many seconds after the first paint.
 */
const STAGGER_MAX_TILES = 36;

/** The space a photo takes before its thumbnail has loaded, so that the columns do not jump. */
export function aspect_ratio(photo: Pick<Photo, "width" | "height">): string {
  return photo.width > 0 && photo.height > 0 ? `${photo.width} / ${photo.height}` : "4 / 5";
}

export function PhotoGrid({ items, on_open }: { items: readonly Photo[]; on_open: (index: number) => void }) {
  const rise = useMotionDistance(22);
  return (
    <div className="masonry-3" data-part="photo-grid">
      {items.map((photo, i) => (
        <motion.button
          key={photo.id}
          type="button"
          data-photo-id={photo.id}
          onClick={() => on_open(i)}
          className="block w-full overflow-hidden rounded-xl bg-muted shadow-sm outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50"
          initial={{ opacity: 0, y: rise }}
          animate={{ opacity: 1, y: 0 }}
          transition={{
            delay: Math.min(i, STAGGER_MAX_TILES) * STAGGER_S,
            type: "spring",
            stiffness: 260,
            damping: 24,
          }}
          whileHover={{ scale: 1.02 }}
          whileTap={{ scale: 0.97 }}
        >
          <img
            src={photo_file_url(photo.id, "thumb")}
            alt={photo.filename}
            loading="lazy"
            decoding="async"
            draggable={false}
            style={{ aspectRatio: aspect_ratio(photo) }}
            className="block h-auto w-full object-cover"
          />
        </motion.button>
      ))}
    </div>
  );
}
