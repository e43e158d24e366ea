// The server's JSON replies, as far as the screens read them.

/** The event object of the admin API. `face_enabled` is the number 1 or 0. */
export interface EventRecord {
  id: string;
  slug: string;
  title: string;
  partner_a: string;
  partner_b: string;
  event_date: string;
  pin: string;
  face_enabled: number;
  upload_token: string;
  created_at: number;
  total: number;
  ready: number;
  pending: number;
  faces_done: number;
}

export type PhotoStatus = "queued" | "processing" | "ready" | "failed";

/** One photo of an admin or guest list. `taken_at` is absent when the capture time is unknown. */
export interface Photo {
  id: string;
  filename: string;
  bytes: number;
  width: number;
  height: number;
  taken_at?: number;
  status: PhotoStatus;
  face_status: string;
  created_at: number;
}

export interface PhotoList {
  items: Photo[];
  total: number;
}

/** The gallery facts a guest may see. */
export interface GuestInfo {
  slug: string;
  title: string;
  partner_a: string;
  partner_b: string;
  event_date: string;
  photo_count: number;
  pin_required: boolean;
  face_enabled: boolean;
}

export interface AuthStatus {
  needs_setup: boolean;
}

export interface Me {
  username: string;
}
