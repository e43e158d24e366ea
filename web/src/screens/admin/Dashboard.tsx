// The list of events: each card shows its cover and its counts, polled so that processing can be
// watched without reloading.

import { useState } from "react";
import { Link } from "react-router";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { motion } from "motion/react";
import { CalendarDays, Images, LogOut, ScanFace, Sparkles } from "lucide-react";
import { Logo } from "@/components/Logo";
import { Button } from "@/components/ui/button";
import { Skeleton } from "@/components/ui/skeleton";
import { Spinner } from "@/components/ui/spinner";
import { photo_file_url, sign_out } from "@/lib/api";
import { couple_names, format_event_date, format_number } from "@/lib/format";
import { useMotionDistance } from "@/lib/motion";
import { notify } from "@/lib/notify";
import { queries } from "@/lib/queries";
import type { EventRecord } from "@/lib/types";
import { CreateEventDialog } from "./CreateEventDialog";

export function Dashboard({ username }: { username: string }) {
  const query_client = useQueryClient();
  const events = useQuery(queries.events());
  const [leaving, set_leaving] = useState(false);

  const leave = async () => {
    set_leaving(true);
    try {
      await sign_out();
      await query_client.invalidateQueries();
    } catch (err) {
      notify.failure(err);
    } finally {
      set_leaving(false);
    }
  };

  // A list that failed before any answer reads as empty; a failed later poll keeps the last one.
  const list = events.data ?? (events.isError ? [] : undefined);

  return (
    <div className="min-h-dvh">
      <header className="sticky top-0 z-30 border-b border-border/60 bg-background/85 backdrop-blur-md">
        <div className="mx-auto flex h-16 max-w-6xl items-center justify-between gap-3 px-4 sm:px-6">
          <Link to="/admin" className="flex min-w-0 items-center gap-2.5">
            <Logo size={34} />
            <span className="flex min-w-0 flex-col leading-tight">
              <span className="font-display text-lg font-semibold tracking-tight">Brimvalent</span>
              <span className="truncate text-xs text-muted-foreground">สวัสดี {username}</span>
            </span>
          </Link>
          <div className="flex items-center gap-2">
            <CreateEventDialog />
            <Button variant="ghost" size="icon" title="ออกจากระบบ" aria-label="ออกจากระบบ" onClick={leave} disabled={leaving}>
              {leaving ? <Spinner /> : <LogOut />}
            </Button>
          </div>
        </div>
      </header>

      <main className="mx-auto max-w-6xl px-4 py-8 sm:px-6 sm:py-10">
        <h1 className="font-display text-3xl font-semibold tracking-tight">งานทั้งหมด</h1>
        <p className="mt-1.5 text-muted-foreground">หนึ่งงาน = หนึ่ง drive รูป พร้อม QR และ face search ของตัวเอง</p>

        <div className="mt-8">
          {list === undefined ? (
            <div className="grid gap-5 sm:grid-cols-2 lg:grid-cols-3" data-part="event-placeholders">
              {[0, 1, 2].map((i) => (
                <div key={i} className="overflow-hidden rounded-2xl border bg-card">
                  <Skeleton className="aspect-[16/10] rounded-none" />
                  <div className="space-y-2.5 p-4">
                    <Skeleton className="h-5 w-2/3" />
                    <Skeleton className="h-4 w-1/2" />
                  </div>
                </div>
              ))}
            </div>
          ) : list.length === 0 ? (
            <div className="flex flex-col items-center rounded-2xl border-2 border-dashed border-border bg-card/50 px-6 py-16 text-center">
              <div className="flex size-14 items-center justify-center rounded-full bg-secondary text-primary">
                <Sparkles className="size-7" />
              </div>
              <h2 className="mt-5 font-display text-xl font-semibold">ยังไม่มีงาน — สร้างงานแรกเลย</h2>
              <p className="mt-2 max-w-md text-sm leading-relaxed text-muted-foreground">
                ตั้งชื่องาน วันแต่ง แล้วเราจะสร้างลิงก์ + QR + upload token ให้พร้อมใช้ทันที
              </p>
              <div className="mt-6">
                <CreateEventDialog />
              </div>
            </div>
          ) : (
            <div className="grid gap-5 sm:grid-cols-2 lg:grid-cols-3">
              {list.map((ev, i) => (
                <EventCard key={ev.id} event={ev} index={i} />
              ))}
            </div>
          )}
        </div>
      </main>
    </div>
  );
}

export function EventCard({ event, index }: { event: EventRecord; index: number }) {
  const rise = useMotionDistance(18);
  const lift = useMotionDistance(4);
  const cover = useQuery(queries.event_cover(event.id));
  const cover_photo = cover.data?.items[0];
  const names = couple_names(event.partner_a, event.partner_b);
  const date = format_event_date(event.event_date);
  return (
    // The cards of a row stretch to the tallest one (a card without names or date is shorter
    // inside), and the counts line sits at the bottom of each.
    <motion.div
      className="h-full"
      initial={{ opacity: 0, y: rise }}
      animate={{ opacity: 1, y: 0 }}
      whileHover={{ y: -lift }}
      transition={{ duration: 0.4, delay: index * 0.07, ease: [0.22, 1, 0.36, 1] }}
    >
      <Link
        to={`/admin/events/${encodeURIComponent(event.id)}`}
        data-part="event-card"
        className="group flex h-full flex-col overflow-hidden rounded-2xl border bg-card shadow-sm transition-shadow hover:shadow-lg hover:shadow-primary/10"
      >
        <div className="relative aspect-[16/10] shrink-0 overflow-hidden bg-gradient-to-br from-secondary via-accent to-muted">
          {cover_photo ? (
            <img
              src={photo_file_url(cover_photo.id, "thumb")}
              alt={event.title}
              loading="lazy"
              className="size-full object-cover transition-transform duration-500 group-hover:scale-[1.03]"
            />
          ) : (
            <div className="flex size-full items-center justify-center text-primary/50">
              <Images className="size-10" />
            </div>
          )}
          {event.pending > 0 && (
            <span className="absolute left-3 top-3 inline-flex items-center gap-1.5 rounded-full bg-black/65 px-2.5 py-1 text-xs font-medium text-white backdrop-blur">
              <Spinner className="size-3.5" />
              กำลังประมวลผล {format_number(event.pending)}
            </span>
          )}
        </div>
        <div className="flex flex-1 flex-col p-4">
          <h3 className="truncate text-lg font-semibold transition-colors group-hover:text-primary">{event.title}</h3>
          {names !== "" && <p className="mt-0.5 truncate text-sm text-muted-foreground">{names}</p>}
          <div className="mt-auto flex flex-wrap items-center gap-x-4 pt-3 gap-y-1.5 text-xs text-muted-foreground">
            {date && (
              <span className="inline-flex items-center gap-1.5">
                <CalendarDays className="size-3.5" />
                {date}
              </span>
            )}
            <span className="inline-flex items-center gap-1.5">
              <Images className="size-3.5" />
              {format_number(event.ready)}/{format_number(event.total)} รูป
            </span>
            {event.face_enabled === 1 && (
              <span className="inline-flex items-center gap-1.5">
                <ScanFace className="size-3.5" />
                face {format_number(event.faces_done)}
              </span>
            )}
          </div>
        </div>
      </Link>
    </motion.div>
  );
}
