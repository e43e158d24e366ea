// One event at "/admin/events/:id": its counts, polled while the page is open, and three tabs for
// photos, sharing and settings.

import { Link } from "react-router";
import { useQuery } from "@tanstack/react-query";
import { AnimatePresence, motion } from "motion/react";
import { ArrowLeft, CircleCheck, CloudUpload, ExternalLink, QrCode, ScanFace, Settings } from "lucide-react";
import { Button } from "@/components/ui/button";
import { ScreenSpinner, Spinner } from "@/components/ui/spinner";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "@/components/ui/tabs";
import { format_number } from "@/lib/format";
import { queries } from "@/lib/queries";
import { EventPhotos } from "./EventPhotos";
import { PhotoUploader } from "./PhotoUploader";
import { SettingsTab } from "./SettingsTab";
import { ShareTab } from "./ShareTab";

/** A number that pops when it changes. */
function PopNumber({ value }: { value: number }) {
  return (
    <AnimatePresence mode="popLayout" initial={false}>
      <motion.span
        key={value}
        className="inline-block tabular-nums"
        initial={{ scale: 1.5, opacity: 0 }}
        animate={{ scale: 1, opacity: 1 }}
        exit={{ opacity: 0 }}
        transition={{ type: "spring", stiffness: 420, damping: 18 }}
      >
        {format_number(value)}
      </motion.span>
    </AnimatePresence>
  );
}

const PILL = "inline-flex items-center gap-1.5 rounded-full border bg-card px-3 py-1 text-sm shadow-xs";
const TAB =
  "min-w-0 flex-col gap-1 whitespace-normal px-1 py-2 text-center text-xs leading-tight sm:min-w-auto sm:flex-row sm:gap-1.5 sm:whitespace-nowrap sm:px-3 sm:py-0 sm:text-sm";

export function EventPage({ id }: { id: string }) {
  const event = useQuery(queries.event(id));
  if (event.isPending) return <ScreenSpinner />;
  // Also a failed later poll (the event was deleted elsewhere): the page says so until one succeeds.
  if (event.isError) {
    return (
      <main className="flex min-h-dvh flex-col items-center justify-center gap-5 px-4 text-center">
        <h1 className="font-display text-2xl font-semibold">ไม่พบงานนี้</h1>
        <Button asChild variant="outline">
          <Link to="/admin">
            <ArrowLeft />
            กลับไปรายการงาน
          </Link>
        </Button>
      </main>
    );
  }
  const ev = event.data;
  return (
    <main className="mx-auto max-w-6xl px-4 pb-16 pt-6 sm:px-6">
      <Link
        to="/admin"
        className="inline-flex items-center gap-1.5 text-sm text-muted-foreground transition-colors hover:text-foreground"
      >
        <ArrowLeft className="size-4" />
        งานทั้งหมด
      </Link>

      <div className="mt-4 flex flex-col gap-4 md:flex-row md:items-end md:justify-between">
        <div className="min-w-0">
          <h1 className="break-words font-display text-3xl font-semibold tracking-tight">{ev.title}</h1>
          <a
            href={`/e/${ev.slug}/`}
            target="_blank"
            rel="noreferrer"
            className="mt-1.5 inline-flex items-center gap-1.5 text-sm text-primary underline-offset-4 hover:underline"
          >
            /e/{ev.slug}
            <ExternalLink className="size-3.5" />
          </a>
        </div>
        <div className="flex flex-wrap items-center gap-2" data-part="event-pills">
          <span className={PILL}>
            <CircleCheck className="size-4 text-emerald-600" />
            พร้อมชม <PopNumber value={ev.ready} />
          </span>
          {ev.pending > 0 && (
            <span className={PILL}>
              <Spinner className="text-primary" />
              กำลังประมวลผล {format_number(ev.pending)}
            </span>
          )}
          {ev.face_enabled === 1 && (
            <span className={PILL}>
              <ScanFace className="size-4 text-primary" />
              หน้า {format_number(ev.faces_done)}
            </span>
          )}
        </div>
      </div>

      <Tabs defaultValue="photos" className="mt-8">
        {/* One row of three on a phone, whatever the font: each tab takes a third of the width,
            its icon above its name, and a name too long for its third wraps instead of pushing
            the last tab off the screen. */}
        <TabsList className="grid h-auto w-full grid-cols-3 sm:inline-flex sm:h-11 sm:w-fit" data-part="event-tabs">
          <TabsTrigger value="photos" className={TAB}>
            <CloudUpload />
            รูปและการอัปโหลด
          </TabsTrigger>
          <TabsTrigger value="share" className={TAB}>
            <QrCode />
            แชร์ & QR
          </TabsTrigger>
          <TabsTrigger value="settings" className={TAB}>
            <Settings />
            ตั้งค่า
          </TabsTrigger>
        </TabsList>
        <TabsContent value="photos" className="flex flex-col gap-8">
          <PhotoUploader event_id={ev.id} />
          <EventPhotos event_id={ev.id} />
        </TabsContent>
        <TabsContent value="share">
          <ShareTab event={ev} />
        </TabsContent>
        <TabsContent value="settings">
          <SettingsTab event={ev} />
        </TabsContent>
      </Tabs>
    </main>
  );
}
