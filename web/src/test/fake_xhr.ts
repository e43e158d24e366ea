import { vi } from "vitest";

/** A scripted answer to one upload: a reply, or a connection that fails. */
export type XhrOutcome = { status: number; body?: string } | "network";

const STATUS_TEXT: Record<number, string> = {
  200: "OK",
  400: "Bad Request",
  401: "Unauthorized",
  500: "Internal Server Error",
};

/**
 * Stands in for XMLHttpRequest so that uploads run through the real API client. Each send first
 * reports `progress` (bytes sent of the total), then gets the next scripted outcome; a send beyond
 * the script gets a 500. The sends are recorded in order, with the most that were open at once.
 */
export function fake_xhr(outcomes: XhrOutcome[], progress: { loaded: number; total: number } = { loaded: 1, total: 3 }) {
  const sends: Array<{ url: string; file: string }> = [];
  let in_flight = 0;
  let max_in_flight = 0;
  class FakeXHR {
    status = 0;
    statusText = "";
    responseText = "";
    withCredentials = false;
    upload: { onprogress: ((e: ProgressEvent) => void) | null } = { onprogress: null };
    onload: (() => void) | null = null;
    onerror: (() => void) | null = null;
    ontimeout: (() => void) | null = null;
    onabort: (() => void) | null = null;
    private url = "";
    open(_method: string, url: string) {
      this.url = url;
    }
    send(form: FormData) {
      sends.push({ url: this.url, file: (form.get("file") as File).name });
      in_flight++;
      max_in_flight = Math.max(max_in_flight, in_flight);
      const outcome = outcomes.shift() ?? { status: 500 };
      setTimeout(() => {
        this.upload.onprogress?.({ lengthComputable: true, ...progress } as ProgressEvent);
        in_flight--;
        if (outcome === "network") return this.onerror?.();
        this.status = outcome.status;
        this.statusText = STATUS_TEXT[outcome.status] ?? "";
        this.responseText = outcome.body ?? "";
        this.onload?.();
      }, 1);
    }
  }
  vi.stubGlobal("XMLHttpRequest", FakeXHR);
  return { sends, max_in_flight: () => max_in_flight };
}
