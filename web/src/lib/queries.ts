// Every query of the application in one table: its cache key, its URL and how often it polls.
// Screens use these factories with useQuery, and name the same keys when they mark data stale
// after a change (queryClient.invalidateQueries({ queryKey: keys.event(id) })).

import { QueryClient, queryOptions } from "@tanstack/react-query";
import { api } from "./api";
import type { AuthStatus, EventRecord, GuestInfo, Me, PhotoList } from "./types";

/** Polling intervals in milliseconds; these are the only periodic requests the pages make. */
export const POLL_MS = {
  guest_event: 30_000,
  guest_photos: 8_000,
  events: 10_000,
  event: 4_000,
  event_photos: 5_000,
} as const;

/** At most this many photos are asked for in one list. */
export const PHOTO_PAGE_LIMIT = 500;

const seg = encodeURIComponent;

export const keys = {
  guest_event: (slug: string) => ["guest-event", slug] as const,
  guest_photos: (slug: string) => ["guest-photos", slug] as const,
  auth_status: () => ["auth-status"] as const,
  me: () => ["me"] as const,
  events: () => ["events"] as const,
  event_cover: (id: string) => ["event-cover", id] as const,
  event: (id: string) => ["event", id] as const,
  event_photos: (id: string) => ["event-photos", id] as const,
};

export const queries = {
  guest_event: (slug: string) =>
    queryOptions({
      queryKey: keys.guest_event(slug),
      queryFn: () => api.get<GuestInfo>(`/api/g/${seg(slug)}/info`),
      refetchInterval: POLL_MS.guest_event,
      retry: false,
    }),
  guest_photos: (slug: string) =>
    queryOptions({
      queryKey: keys.guest_photos(slug),
      queryFn: () => api.get<PhotoList>(`/api/g/${seg(slug)}/photos?limit=${PHOTO_PAGE_LIMIT}`),
      refetchInterval: POLL_MS.guest_photos,
    }),
  auth_status: () =>
    queryOptions({
      queryKey: keys.auth_status(),
      queryFn: () => api.get<AuthStatus>("/api/auth/status"),
    }),
  me: () =>
    queryOptions({
      queryKey: keys.me(),
      queryFn: () => api.get<Me>("/api/auth/me"),
      retry: false,
    }),
  events: () =>
    queryOptions({
      queryKey: keys.events(),
      queryFn: () => api.get<EventRecord[]>("/api/events"),
      refetchInterval: POLL_MS.events,
    }),
  event_cover: (id: string) =>
    queryOptions({
      queryKey: keys.event_cover(id),
      queryFn: () => api.get<PhotoList>(`/api/events/${seg(id)}/photos?status=ready&limit=1`),
    }),
  event: (id: string) =>
    queryOptions({
      queryKey: keys.event(id),
      queryFn: () => api.get<EventRecord>(`/api/events/${seg(id)}`),
      refetchInterval: POLL_MS.event,
    }),
  event_photos: (id: string) =>
    queryOptions({
      queryKey: keys.event_photos(id),
      queryFn: () => api.get<PhotoList>(`/api/events/${seg(id)}/photos?limit=${PHOTO_PAGE_LIMIT}`),
      refetchInterval: POLL_MS.event_photos,
    }),
};

/** The application's one cache: one retry after a failure, nothing refetched on window focus. */
export function make_query_client(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: 1, refetchOnWindowFocus: false },
    },
  });
}
