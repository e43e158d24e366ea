import { useEffect, useRef, useState } from "react";
import { motion, useAnimate } from "motion/react";
import { SwitchCamera, X } from "lucide-react";
import { SELFIE_SIDE, centre_square } from "./rules";

type Facing = "user" | "environment";

const JPEG_QUALITY = 0.92;
const FLASH_S = 0.35;

/**
 * The selfie camera over the whole window. The shutter hands a square JPEG of the middle of the
 * frame to `on_capture` and closes; every track of a stream is stopped when the camera closes
 * or turns.
 */
export function CameraCapture({ on_capture, on_close }: { on_capture: (image: Blob) => void; on_close: () => void }) {
  const [facing, setFacing] = useState<Facing>("user");
  const [failed, setFailed] = useState(false);
  const video = useRef<HTMLVideoElement>(null);
  const busy = useRef(false);
  const [flash, animate] = useAnimate();

  useEffect(() => {
    let stream: MediaStream | undefined;
    let closed = false;
    setFailed(false);
    const stop = (s: MediaStream) => s.getTracks().forEach((t) => t.stop());
    (async () => {
      try {
        const s = await navigator.mediaDevices.getUserMedia({
          video: { facingMode: facing, width: { ideal: 1280 }, height: { ideal: 1280 } },
          audio: false,
        });
        // Closed or turned while the browser was still asking: this stream is not wanted.
        if (closed) return stop(s);
        stream = s;
        if (video.current) {
          video.current.srcObject = s;
          await video.current.play().catch(() => undefined);
        }
      } catch {
        if (!closed) setFailed(true);
      }
    })();
    return () => {
      closed = true;
      if (stream) stop(stream);
      if (video.current) video.current.srcObject = null;
    };
  }, [facing]);

  async function shoot() {
    const v = video.current;
    // No frame yet (or a shot on its way): nothing to take.
    if (!v || v.videoWidth === 0 || v.videoHeight === 0 || busy.current) return;
    busy.current = true;
    const { sx, sy, side } = centre_square(v.videoWidth, v.videoHeight);
    const canvas = document.createElement("canvas");
    canvas.width = SELFIE_SIDE;
    canvas.height = SELFIE_SIDE;
    const ctx = canvas.getContext("2d");
    if (!ctx) {
      busy.current = false;
      return;
    }
    if (facing === "user") {
      // What the visitor saw in the mirrored preview is what they get.
      ctx.translate(SELFIE_SIDE, 0);
      ctx.scale(-1, 1);
    }
    ctx.drawImage(v, sx, sy, side, side, 0, 0, SELFIE_SIDE, SELFIE_SIDE);
    const flashing = animate(flash.current, { opacity: [0, 0.95, 0] }, { duration: FLASH_S });
    const blob = await new Promise<Blob | null>((ok) => canvas.toBlob(ok, "image/jpeg", JPEG_QUALITY));
    await flashing;
    busy.current = false;
    if (!blob) return;
    on_capture(blob);
    on_close();
  }

  return (
    <motion.div
      role="dialog"
      aria-modal="true"
      aria-label="ถ่ายเซลฟี่เพื่อค้นหา"
      data-part="camera"
      className="fixed inset-0 z-50 flex flex-col bg-black text-white"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      exit={{ opacity: 0 }}
      transition={{ duration: 0.2 }}
    >
      <div className="flex items-center gap-2 px-4 pb-2 pt-[max(0.75rem,env(safe-area-inset-top))]">
        <h2 className="flex-1 text-base font-medium">ถ่ายเซลฟี่เพื่อค้นหา</h2>
        <button
          type="button"
          title="สลับกล้อง"
          aria-label="สลับกล้อง"
          onClick={() => setFacing((f) => (f === "user" ? "environment" : "user"))}
          className="flex size-10 items-center justify-center rounded-full bg-white/10 hover:bg-white/20"
        >
          <SwitchCamera className="size-5" />
        </button>
        <button
          type="button"
          title="ปิด"
          aria-label="ปิด"
          onClick={on_close}
          className="flex size-10 items-center justify-center rounded-full bg-white/10 hover:bg-white/20"
        >
          <X className="size-5" />
        </button>
      </div>

      <div className="relative flex min-h-0 flex-1 items-center justify-center overflow-hidden">
        {failed ? (
          <p className="max-w-sm px-6 text-center text-sm leading-relaxed text-white/80">
            เปิดกล้องไม่ได้ — อนุญาตการเข้าถึงกล้องในเบราว์เซอร์ หรือใช้ปุ่มอัปโหลดรูปแทน
          </p>
        ) : (
          <video
            ref={video}
            data-part="camera-video"
            autoPlay
            playsInline
            muted
            className="h-full w-full object-cover"
            style={facing === "user" ? { transform: "scaleX(-1)" } : undefined}
          />
        )}
        <div ref={flash} className="pointer-events-none absolute inset-0 bg-white opacity-0" />
      </div>

      {!failed && (
        <div className="flex justify-center pb-[max(2rem,env(safe-area-inset-bottom))] pt-6">
          <div className="relative">
            <motion.span
              aria-hidden="true"
              className="absolute inset-0 rounded-full border-2 border-white"
              animate={{ scale: [1, 1.5], opacity: [0.6, 0] }}
              transition={{ duration: 1.6, repeat: Infinity, ease: "easeOut" }}
            />
            <button
              type="button"
              aria-label="ถ่ายรูป"
              onClick={shoot}
              className="relative size-[72px] rounded-full border-4 border-white/40 bg-white shadow-lg transition-transform active:scale-95"
            />
          </div>
        </div>
      )}
    </motion.div>
  );
}
