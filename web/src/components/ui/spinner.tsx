import { LoaderCircle, type LucideProps } from "lucide-react";
import { cn } from "@/lib/utils";

/** The spinning circle that marks every pending action. */
export function Spinner({ className, ...props }: LucideProps) {
  return <LoaderCircle aria-hidden="true" className={cn("size-4 animate-spin", className)} {...props} />;
}
