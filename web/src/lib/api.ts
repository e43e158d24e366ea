// The one client of the server's HTTP API. Every call goes to the page's own origin with its
// cookies (session and gallery PIN), and every failure surfaces as an exception whose message is
// fit to show the visitor: the server's `error` text when it sent one. The screens read through
// the query table (queries.ts) and change things through the functions at the end of this file.

import type { EventRecord } from "./types";

/** A failed API call: the HTTP status (0 when the server was not reached) and the message. */
export class ApiError extends Error {
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

export const NETWORK_ERROR_TEXT = "เชื่อมต่อเซิร์ฟเวอร์ไม่ได้";
export const SEARCH_FAILED_TEXT = "ค้นหาไม่สำเร็จ ลองอีกครั้ง";
export const DOWNLOAD_FAILED_TEXT = "ดาวน์โหลดไม่สำเร็จ";

/** The `error` member of a reply object as text, when there is a usable one. */
function error_member(value: unknown): string | undefined {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return undefined;
  const err = (value as Record<string, unknown>).error;
  if (err === undefined || err === null) return undefined;
  const text = String(err);
  return text === "" ? undefined : text;
}

/** The reply's status text; replies over HTTP/2 carry none, so fall back to the number. */
function status_text(status: number, text: string): string {
  return text !== "" ? text : `HTTP ${status}`;
}

/** Parses a reply body; an empty body is "no value". Throws the parser's error otherwise. */
function parse_body(text: string): unknown {
  return text === "" ? undefined : JSON.parse(text);
}

/**
 * Sends one request and answers the reply's JSON (undefined for an empty body).
 *
 * A success reply that is not JSON fails with the parser's message: that is what an unknown API
 * path looks like, since the server answers it with the application's index page. A failed
 * reply fails with ApiError, carrying the server's `error` text or else the status text; a
 * failed reply that is not JSON (the HTTP layer's plain-text refusals) keeps its status too.
 */
export async function api_request<T = unknown>(url: string, init: RequestInit = {}): Promise<T> {
  const res = await fetch(url, { credentials: "same-origin", ...init });
  const text = await res.text();
  if (res.ok) return parse_body(text) as T;
  let value: unknown;
  try {
    value = parse_body(text);
  } catch {
    value = undefined;
  }
  throw new ApiError(res.status, error_member(value) ?? status_text(res.status, res.statusText));
}

function with_json(method: string, value: unknown): RequestInit {
  if (value === undefined) return { method };
  return {
    method,
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(value),
  };
}

export const api = {
  get: <T = unknown>(url: string) => api_request<T>(url),
  post: <T = unknown>(url: string, value?: unknown) => api_request<T>(url, with_json("POST", value)),
  patch: <T = unknown>(url: string, value?: unknown) => api_request<T>(url, with_json("PATCH", value)),
  delete: <T = unknown>(url: string) => api_request<T>(url, { method: "DELETE" }),
};

export type PhotoVariant = "thumb" | "web" | "orig";

export function photo_file_url(id: string, variant: PhotoVariant): string {
  return `/api/photos/${encodeURIComponent(id)}/file?variant=${variant}`;
}

/** What the upload route answers (fields the screens use). */
export interface UploadReply {
  uploaded: number;
  duplicated: number;
  ids?: string[];
}

/**
 * Uploads one file as the multipart field `file`. XMLHttpRequest rather than fetch, because only
 * it reports upload progress; `on_progress` gets whole percentages of the bytes sent.
 */
export function upload_file(
  event_id: string,
  file: File,
  on_progress?: (percent: number) => void,
): Promise<UploadReply> {
  return new Promise((resolve, reject) => {
    const form = new FormData();
    form.append("file", file, file.name);
    const xhr = new XMLHttpRequest();
    xhr.open("POST", `/api/events/${encodeURIComponent(event_id)}/photos`);
    xhr.withCredentials = true;
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) on_progress?.(Math.round((e.loaded / e.total) * 100));
    };
    xhr.onload = () => {
      let value: unknown;
      try {
        value = parse_body(xhr.responseText);
      } catch {
        value = undefined;
      }
      if (xhr.status >= 200 && xhr.status < 300) {
        const reply =
          value !== null && typeof value === "object" ? (value as UploadReply) : { uploaded: 1, duplicated: 0 };
        resolve(reply);
      } else {
        reject(new ApiError(xhr.status, error_member(value) ?? status_text(xhr.status, xhr.statusText)));
      }
    };
    xhr.onerror = () => reject(new ApiError(0, NETWORK_ERROR_TEXT));
    xhr.ontimeout = xhr.onerror;
    xhr.onabort = xhr.onerror;
    xhr.send(form);
  });
}

/**
 * Uploads the files strictly one after another. `on_progress` gets the file's index and its
 * percentage, and 100 once that file's reply is in. The first failure ends the batch (the
 * files after it are not sent) and is passed on. `on_done` gets the index of each file whose
 * reply is in: the bytes of a file can all be sent (100%) and its reply still be a refusal, so
 * only this tells which files of a failed batch arrived.
 */
export async function upload_files(
  event_id: string,
  files: readonly File[],
  on_progress?: (index: number, percent: number) => void,
  on_done?: (index: number) => void,
): Promise<{ uploaded: number; duplicated: number }> {
  let uploaded = 0;
  let duplicated = 0;
  for (let i = 0; i < files.length; i++) {
    const reply = await upload_file(event_id, files[i], (p) => on_progress?.(i, p));
    on_progress?.(i, 100);
    on_done?.(i);
    uploaded += Number(reply.uploaded) || 0;
    duplicated += Number(reply.duplicated) || 0;
  }
  return { uploaded, duplicated };
}

/** One match of a selfie search. */
export interface SearchResult {
  photo_id: string;
  score: number;
}

export interface SearchReply {
  count: number;
  message: string;
  results: SearchResult[];
}

/** Sends a selfie to the gallery's face search. */
export async function search_selfie(slug: string, image: Blob): Promise<SearchReply> {
  const form = new FormData();
  form.append("selfie", image, "selfie.jpg");
  const res = await fetch(`/api/g/${encodeURIComponent(slug)}/faces/search`, {
    method: "POST",
    credentials: "same-origin",
    body: form,
  });
  let value: unknown;
  try {
    value = parse_body(await res.text());
  } catch {
    value = undefined;
  }
  if (!res.ok) throw new ApiError(res.status, error_member(value) ?? SEARCH_FAILED_TEXT);
  // A success without a reply object would leave the screen with nothing to show.
  if (value === null || typeof value !== "object") throw new ApiError(res.status, SEARCH_FAILED_TEXT);
  return value as SearchReply;
}

/** How long the downloaded file's temporary address stays valid after the click. */
const DOWNLOAD_URL_LIFETIME_MS = 30_000;

/** POSTs `value` as JSON and hands the reply body to the browser as a file called `filename`. */
export async function download_as_file(url: string, value: unknown, filename: string): Promise<void> {
  const res = await fetch(url, { credentials: "same-origin", ...with_json("POST", value) });
  if (!res.ok) {
    let body: unknown;
    try {
      body = parse_body(await res.text());
    } catch {
      body = undefined;
    }
    throw new ApiError(res.status, error_member(body) ?? DOWNLOAD_FAILED_TEXT);
  }
  const blob = await res.blob();
  const href = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = href;
  a.download = filename;
  a.style.display = "none";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(href), DOWNLOAD_URL_LIFETIME_MS);
}

// ---------------------------------------------------------------------------------------------
// The changes the screens make, one function each.

const seg = encodeURIComponent;

/** What the first-administrator form and the sign-in form send. */
export interface Credentials {
  username: string;
  password: string;
}

/** Makes the first administrator (while there is none) and signs in as them. */
export function create_first_admin(credentials: Credentials): Promise<unknown> {
  return api.post("/api/auth/setup", credentials);
}

export function sign_in(credentials: Credentials): Promise<unknown> {
  return api.post("/api/auth/login", credentials);
}

export function sign_out(): Promise<unknown> {
  return api.post("/api/auth/logout");
}

/** An event's own fields, as the create dialog and the settings form send them. */
export interface EventFields {
  title: string;
  partner_a: string;
  partner_b: string;
  event_date: string;
  pin: string;
  face_enabled: boolean;
}

/** Creates an event; answers it as stored. */
export function create_event(fields: EventFields): Promise<EventRecord> {
  return api.post<EventRecord>("/api/events", fields);
}

/** Saves an event's settings; answers the event as stored (slug normalised, texts trimmed). */
export function save_event_settings(id: string, settings: EventFields & { slug: string }): Promise<EventRecord> {
  return api.patch<EventRecord>(`/api/events/${seg(id)}`, settings);
}

/** Deletes an event with its photos. */
export function delete_event(id: string): Promise<unknown> {
  return api.delete(`/api/events/${seg(id)}`);
}

/** Replaces an event's upload token; the old one stops working at once. */
export function renew_upload_token(event_id: string): Promise<unknown> {
  return api.post(`/api/events/${seg(event_id)}/token`);
}

export function delete_photo(id: string): Promise<unknown> {
  return api.delete(`/api/photos/${seg(id)}`);
}

/** Opens a PIN-protected gallery: the PIN is sent as typed (the server trims it and compares). */
export function unlock_gallery(slug: string, pin: string): Promise<unknown> {
  return api.post(`/api/g/${seg(slug)}/unlock`, { pin });
}

/** Downloads the photos a selfie search found as one ZIP file. */
export function download_found_photos(slug: string, photo_ids: string[]): Promise<void> {
  return download_as_file(`/api/g/${seg(slug)}/faces/download`, { photo_ids }, "my-photos.zip");
}
