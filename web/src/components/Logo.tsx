import { useId } from "react";
import { Link } from "react-router";
import { cn } from "@/lib/utils";

// The product mark, drawn exactly like public/logo.svg (the favicon): a rose tile, a ring that is
// both wedding band and lens, a gold "live" dot and a heart in the middle.

const HEART =
  "M256 316 C 212 283 186 258 186 228 C 186 206 203 190 224 190 C 238 190 249 197 256 209 C 263 197 274 190 288 190 C 309 190 326 206 326 228 C 326 258 300 283 256 316 Z";

export function Logo({ size = 38, className }: { size?: number; className?: string }) {
  // Several marks can share a page (header and footer); each needs its own gradient id, or a hidden
  // one could take the others' fill with it.
  const gradient = `bv-bg-${useId().replace(/:/g, "")}`;
  return (
    <svg
      viewBox="0 0 512 512"
      width={size}
      height={size}
      role="img"
      aria-label="Brimvalent"
      className={cn("shrink-0", className)}
    >
      <defs>
        <linearGradient id={gradient} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#A0685F" />
          <stop offset="1" stopColor="#7E4E49" />
        </linearGradient>
      </defs>
      <rect width="512" height="512" rx="118" fill={`url(#${gradient})`} />
      <circle cx="256" cy="252" r="122" fill="none" stroke="#FAF7F2" strokeWidth="24" />
      <circle cx="352" cy="180" r="26" fill="#E9C46A" />
      <path fill="#FAF7F2" d={HEART} />
    </svg>
  );
}

/** The mark with the product name beside it, optionally as a link. */
export function LogoWithName({
  size = 38,
  to,
  className,
  nameClassName,
}: {
  size?: number;
  to?: string;
  className?: string;
  nameClassName?: string;
}) {
  const content = (
    <>
      <Logo size={size} />
      <span className={cn("font-display text-xl font-semibold tracking-tight text-foreground", nameClassName)}>
        Brimvalent
      </span>
    </>
  );
  const classes = cn("inline-flex items-center gap-2.5", className);
  return to ? (
    <Link to={to} className={classes}>
      {content}
    </Link>
  ) : (
    <span className={classes}>{content}</span>
  );
}
