import * as React from "react";
import { cn } from "@/lib/utils";

/** A pulsing placeholder block that stands in for content still loading. */
export function Skeleton({ className, ...props }: React.ComponentProps<"div">) {
  return <div data-slot="skeleton" className={cn("animate-pulse rounded-lg bg-muted", className)} {...props} />;
}
