import { useState, type FormEvent } from "react";
import { Link } from "react-router";
import { motion, useAnimate } from "motion/react";
import { Lock } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Card } from "@/components/ui/card";
import { Input } from "@/components/ui/input";
import { Separator } from "@/components/ui/separator";
import { Spinner } from "@/components/ui/spinner";
import { unlock_gallery } from "@/lib/api";
import { notify } from "@/lib/notify";

/** The sideways shake of a refused PIN, in pixels over SHAKE_S seconds. */
const SHAKE_X = [0, -14, 14, -9, 9, -4, 0];
const SHAKE_S = 0.5;

/**
 * The gate in front of a gallery with a PIN. The server checks the PIN and, when it is right,
 * sets the gallery's PIN cookie; `on_unlocked` then lets the visitor in for this visit.
 */
export function PinGate({ slug, title, on_unlocked }: { slug: string; title: string; on_unlocked: () => void }) {
  const [pin, setPin] = useState("");
  const [sending, setSending] = useState(false);
  // Scoped to the application's reduced-motion setting: no shake for those who asked for none.
  const [card, animate] = useAnimate();

  async function submit(e: FormEvent) {
    e.preventDefault();
    if (pin.trim() === "" || sending) return;
    setSending(true);
    try {
      await unlock_gallery(slug, pin);
      notify.success("ปลดล็อกสำเร็จ");
      on_unlocked();
    } catch (err) {
      notify.failure(err);
      setSending(false);
      void animate(card.current, { x: SHAKE_X }, { duration: SHAKE_S, ease: "easeInOut" });
    }
  }

  return (
    <main className="flex min-h-dvh items-center justify-center bg-gradient-to-b from-secondary/70 via-background to-background p-4">
      <div ref={card} data-part="pin-gate" className="w-full max-w-sm">
        <Card className="flex flex-col items-center gap-4 px-6 py-8 text-center shadow-lg">
          <motion.div
            className="flex size-14 items-center justify-center rounded-full bg-secondary text-primary"
            animate={{ scale: [1, 1.08, 1] }}
            transition={{ duration: 2.4, repeat: Infinity, ease: "easeInOut" }}
          >
            <Lock className="size-6" />
          </motion.div>
          <h1 className="font-display text-2xl font-semibold leading-snug">{title}</h1>
          <p className="text-sm leading-relaxed text-muted-foreground">
            งานนี้ตั้งรหัส PIN กันคนนอก — ใส่รหัสที่ได้จากคู่สมรสหรือโต๊ะลงทะเบียน
          </p>
          <form onSubmit={submit} className="flex w-full flex-col gap-3">
            <Input
              value={pin}
              onChange={(e) => setPin(e.target.value)}
              inputMode="numeric"
              autoComplete="off"
              autoFocus
              placeholder="PIN"
              aria-label="PIN"
              className="h-14 text-center text-2xl tracking-[0.4em] md:text-2xl placeholder:tracking-[0.2em]"
            />
            <Button type="submit" size="lg" disabled={sending} className="w-full">
              {sending && <Spinner />}
              เข้าชมแกลเลอรี
            </Button>
          </form>
          <Separator className="my-1" />
          <Link to="/" className="text-xs text-muted-foreground transition-colors hover:text-primary">
            ← Brimvalent
          </Link>
        </Card>
      </div>
    </main>
  );
}
