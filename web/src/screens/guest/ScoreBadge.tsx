import { useEffect, useState } from "react";
import { animate } from "motion/react";
import { score_percent } from "./rules";

/** A match's similarity as a small dark label; the number counts up to its value. */
export function ScoreBadge({ score, className = "" }: { score: number; className?: string }) {
  const target = score_percent(score);
  const [shown, setShown] = useState(0);
  useEffect(() => {
    const controls = animate(0, target, {
      duration: 0.9,
      ease: "easeOut",
      onUpdate: (v) => setShown(Math.round(v)),
    });
    return () => controls.stop();
  }, [target]);
  return (
    <span
      data-part="score"
      data-score={target}
      className={`rounded-full bg-black/70 px-2 py-0.5 text-[11px] font-semibold tabular-nums text-white backdrop-blur-sm ${className}`}
    >
      {shown}%
    </span>
  );
}
