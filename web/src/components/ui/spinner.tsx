import { LoaderCircle, type LucideProps } from "lucide-react";
import { cn } from "@/lib/utils";

/** The spinning circle that marks every pending action. */
export function Spinner({ className, ...props }: LucideProps) {
  return <LoaderCircle aria-hidden="true" className={cn("size-4 animate-spin", className)} {...props} />;
}

/** A screen that is still loading: the spinning circle in the middle of the window. */
export function ScreenSpinner() {
  return (
    <div role="status" className="flex min-h-dvh items-center justify-center">
      <Spinner className="size-8 text-primary" />
    </div>
  );
}
