import { useEffect, useRef, useState } from "react";
import { Link } from "react-router";
import { useQuery } from "@tanstack/react-query";
import { AnimatePresence, motion } from "motion/react";
import { CalendarDays, Heart, Images, ScanFace, Sparkles } from "lucide-react";
import { LogoWithName } from "@/components/Logo";
import { Button } from "@/components/ui/button";
import { Card } from "@/components/ui/card";
import { Skeleton } from "@/components/ui/skeleton";
import { ScreenSpinner } from "@/components/ui/spinner";
import { Tabs, TabsList, TabsTrigger } from "@/components/ui/tabs";
import { couple_names, format_event_date, format_number } from "@/lib/format";
import { useMotionDistance } from "@/lib/motion";
import { queries } from "@/lib/queries";
import { useDocumentTitle } from "@/lib/title";
import type { GuestInfo, Photo } from "@/lib/types";
import { Lightbox } from "./Lightbox";
import { PhotoGrid } from "./PhotoGrid";
import { PinGate } from "./PinGate";
import { SelfieSearch } from "./SelfieSearch";
import { NewPhotoCounter, new_photos_text } from "./rules";

type Tab = "gallery" | "me";
const TABS: Tab[] = ["gallery", "me"];

/** Heights of the placeholder tiles while the first list loads, in turn. */
const PLACEHOLDER_HEIGHTS = [260, 340, 200, 300, 240, 380];
const PLACEHOLDER_COUNT = 12;

/** The gallery of one event, as a guest sees it. */
export function GuestGallery({ slug: raw_slug }: { slug: string }) {
  const slug = raw_slug.toLowerCase();
  const [unlocked, setUnlocked] = useState(false);
  const info = useQuery(queries.guest_event(slug));
  const locked = info.data !== undefined && info.data.pin_required && !unlocked;
  const photos = useQuery({ ...queries.guest_photos(slug), enabled: info.data !== undefined && !locked });

  useDocumentTitle(info.data ? `${info.data.title} — Brimvalent` : "Brimvalent");

  if (info.isPending) return <ScreenSpinner />;
  // A failed later poll counts too: the gallery comes back when an answer succeeds again.
  if (info.isError || !info.data) return <NotFound />;
  if (locked) return <PinGate slug={slug} title={info.data.title} on_unlocked={() => setUnlocked(true)} />;

  return (
    <Gallery
      slug={slug}
      info={info.data}
      items={photos.data?.items}
      total={photos.data?.total}
      live={photos.isFetching || (photos.data !== undefined && photos.data.total > photos.data.items.length)}
    />
  );
}

function NotFound() {
  return (
    <main className="flex min-h-dvh flex-col items-center justify-center gap-3 p-6 text-center" data-part="not-found">
      <div className="mb-2 flex size-16 items-center justify-center rounded-full bg-secondary text-muted-foreground">
        <Images className="size-7" />
      </div>
      <h1 className="font-display text-2xl font-semibold">ไม่พบงานนี้</h1>
      <p className="max-w-sm text-sm text-muted-foreground">ลิงก์อาจพิมพ์ผิด หรืองานถูกปิดไปแล้ว</p>
      <Button asChild className="mt-3">
        <Link to="/">กลับหน้าแรก</Link>
      </Button>
    </main>
  );
}

/** The new-photo count for the totals the screen shows; clear() when the visitor has looked. */
function useNewPhotoCount(total: number): [number, () => void] {
  const [count, setCount] = useState(0);
  const counter = useRef<NewPhotoCounter | null>(null);
  useEffect(() => {
    const c = new NewPhotoCounter(setCount);
    counter.current = c;
    return () => {
      c.dispose();
      counter.current = null;
    };
  }, []);
  useEffect(() => {
    counter.current?.see(total);
  }, [total]);
  return [count, () => counter.current?.clear()];
}

function Gallery({
  slug,
  info,
  items,
  total,
  live,
}: {
  slug: string;
  info: GuestInfo;
  items: Photo[] | undefined;
  total: number | undefined;
  live: boolean;
}) {
  const [tab, setTab] = useState<Tab>("gallery");
  const [direction, setDirection] = useState(1);
  // The viewer holds on to the photo rather than to its place: new photos arrive on top of the
  // list while it is open, and it must stay on the photo on show.
  const [viewer_id, setViewerId] = useState<string | null>(null);
  const viewer = viewer_id === null || !items ? -1 : items.findIndex((p) => p.id === viewer_id);
  const open_at = (index: number) => setViewerId(items?.[index]?.id ?? null);
  const photo_count = total ?? info.photo_count ?? 0;
  const [new_photos, clear_new_photos] = useNewPhotoCount(photo_count);
  const slide = useMotionDistance(40);
  const notice_rise = useMotionDistance(24);

  function change_tab(next: string) {
    const t = next as Tab;
    if (t === tab) return;
    setDirection(TABS.indexOf(t) > TABS.indexOf(tab) ? 1 : -1);
    setTab(t);
  }

  const names = couple_names(info.partner_a, info.partner_b);
  const date = format_event_date(info.event_date);

  return (
    <div className="flex min-h-dvh flex-col" data-part="gallery">
      <header className="bg-gradient-to-b from-secondary via-secondary/40 to-background px-4 pb-8 pt-12 text-center sm:pt-16">
        <p className="text-[11px] font-medium uppercase tracking-[0.35em] text-primary/80">Wedding Gallery</p>
        <h1 className="mx-auto mt-3 max-w-3xl break-words font-display text-3xl font-semibold leading-tight sm:text-5xl">
          {info.title}
        </h1>
        {names !== "" && <p className="mt-3 text-lg text-secondary-foreground">{names}</p>}
        {date && (
          <p className="mt-2 inline-flex items-center gap-1.5 text-sm text-muted-foreground">
            <CalendarDays className="size-4" />
            {date}
          </p>
        )}
        <div className="mt-5 flex flex-wrap items-center justify-center gap-2">
          <span
            data-part="photo-count"
            className="inline-flex items-center gap-1.5 rounded-full border bg-card px-3.5 py-1.5 text-sm shadow-xs"
          >
            <Images className="size-4 text-primary" />
            <motion.span
              key={photo_count}
              className="inline-block font-semibold tabular-nums"
              initial={{ scale: 1.3 }}
              animate={{ scale: 1 }}
              transition={{ type: "spring", stiffness: 420, damping: 16 }}
            >
              {format_number(photo_count)}
            </motion.span>
            รูป
          </span>
          {live && (
            <span
              data-part="live"
              className="inline-flex items-center gap-1.5 rounded-full border bg-card px-3.5 py-1.5 text-sm shadow-xs"
            >
              <span className="animate-live-dot size-2 rounded-full bg-emerald-500" />
              อัปเดตสด
            </span>
          )}
        </div>
      </header>

      <main className="mx-auto w-full max-w-6xl flex-1 px-3 pb-16 sm:px-6">
        <Tabs value={tab} onValueChange={change_tab} className="items-center">
          <TabsList className="h-12 rounded-full p-1">
            <TabsTrigger value="gallery" className="rounded-full px-5">
              <Images />
              แกลเลอรี
            </TabsTrigger>
            <TabsTrigger value="me" disabled={!info.face_enabled} className="rounded-full px-5">
              <ScanFace />
              หารูปตัวเอง
            </TabsTrigger>
          </TabsList>
        </Tabs>

        <div className="mt-6 overflow-x-clip">
          <AnimatePresence mode="wait" initial={false} custom={direction}>
            <motion.div
              key={tab}
              role="tabpanel"
              data-tab={tab}
              custom={direction}
              variants={{
                enter: (d: number) => ({ x: d * slide, opacity: 0 }),
                center: { x: 0, opacity: 1 },
                exit: (d: number) => ({ x: -d * slide, opacity: 0 }),
              }}
              initial="enter"
              animate="center"
              exit="exit"
              transition={{ duration: 0.22, ease: "easeOut" }}
            >
              {tab === "gallery" ? (
                <GalleryTab items={items} on_open={open_at} />
              ) : info.face_enabled ? (
                <SelfieSearch slug={slug} />
              ) : (
                <FaceSearchOff />
              )}
            </motion.div>
          </AnimatePresence>
        </div>
      </main>

      <footer className="flex flex-col items-center gap-2 border-t px-4 py-8 text-center text-sm text-muted-foreground">
        <p className="inline-flex items-center gap-2">
          <Heart className="size-4 text-primary" />
          ขับเคลื่อนโดย
          <LogoWithName to="/" size={22} nameClassName="text-base" />
        </p>
        <p className="inline-flex items-center gap-1.5 text-xs">
          <Sparkles className="size-3.5 shrink-0" />
          รูปจะอัปโหลดเพิ่มเรื่อย ๆ ระหว่างงาน — กดเข้ามาดูใหม่ได้เรื่อย ๆ
        </p>
      </footer>

      <AnimatePresence>
        {new_photos > 0 && (
          <motion.button
            type="button"
            data-part="new-photos"
            onClick={() => {
              clear_new_photos();
              window.scrollTo({ top: 0, behavior: "smooth" });
            }}
            className="fixed bottom-[max(1.5rem,env(safe-area-inset-bottom))] left-1/2 z-40 inline-flex -translate-x-1/2 items-center gap-2 whitespace-nowrap rounded-full bg-foreground px-5 py-3 text-sm font-medium text-background shadow-xl"
            initial={{ opacity: 0, y: notice_rise }}
            animate={{ opacity: 1, y: 0 }}
            exit={{ opacity: 0, y: notice_rise }}
            transition={{ type: "spring", stiffness: 360, damping: 26 }}
          >
            <motion.span
              className="inline-flex"
              animate={{ rotate: [0, -14, 14, -8, 8, 0] }}
              transition={{ duration: 1.2, repeat: Infinity, repeatDelay: 0.6 }}
            >
              <Sparkles className="size-4 text-amber-300" />
            </motion.span>
            {new_photos_text(new_photos)}
          </motion.button>
        )}
      </AnimatePresence>

      <AnimatePresence>
        {items && viewer >= 0 && (
          <Lightbox items={items} index={viewer} on_index={open_at} on_close={() => setViewerId(null)} />
        )}
      </AnimatePresence>
    </div>
  );
}

function GalleryTab({ items, on_open }: { items: Photo[] | undefined; on_open: (index: number) => void }) {
  if (!items) {
    return (
      <div className="masonry-3" data-part="placeholders">
        {Array.from({ length: PLACEHOLDER_COUNT }, (_, i) => (
          <Skeleton
            key={i}
            className="rounded-xl"
            style={{ height: PLACEHOLDER_HEIGHTS[i % PLACEHOLDER_HEIGHTS.length] }}
          />
        ))}
      </div>
    );
  }
  if (items.length === 0) {
    return (
      <div className="flex flex-col items-center gap-3 px-4 py-16 text-center" data-part="empty">
        <motion.div
          className="flex size-16 items-center justify-center rounded-full bg-secondary text-primary"
          animate={{ y: [0, -8, 0] }}
          transition={{ duration: 2.2, repeat: Infinity, ease: "easeInOut" }}
        >
          <Images className="size-7" />
        </motion.div>
        <h2 className="font-display text-xl font-semibold">ยังไม่มีรูปในแกลเลอรี</h2>
        <p className="max-w-md text-sm leading-relaxed text-muted-foreground">
          ช่างภาพกำลังถ่ายและอัปโหลดอยู่ — พักดื่มน้ำแป๊บเดียว แล้วรีเฟรชดูได้เลย รูปจะขึ้นเอง
        </p>
      </div>
    );
  }
  return <PhotoGrid items={items} on_open={on_open} />;
}

function FaceSearchOff() {
  return (
    <Card className="mx-auto flex max-w-md flex-col items-center gap-3 px-6 py-10 text-center" data-part="face-off">
      <ScanFace className="size-8 text-muted-foreground" />
      <p className="text-sm leading-relaxed text-muted-foreground">
        งานนี้ปิดการใช้งานการค้นหาด้วยใบหน้า — เลื่อนดูแกลเลอรีได้เลยนะ
      </p>
    </Card>
  );
}
