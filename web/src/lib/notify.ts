// The notifications of every screen. Failures are shown with the error's own message, which the
// API client has already made readable (the server's `error` text when there is one).

import { toast } from "sonner";

export const notify = {
  success: (text: string) => toast.success(text),
  warning: (text: string) => toast.warning(text),
  error: (text: string) => toast.error(text),
  /** Shows a caught failure: its message, or its text when something other than an Error was thrown. */
  failure: (err: unknown) => toast.error(err instanceof Error ? err.message : String(err)),
};
