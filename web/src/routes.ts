// The client routes. Paths are matched after the hub's "/t/<id>" prefix has been removed
// (strip_tunnel_prefix), so the same screens answer directly and through the hub.

import { matchPath } from "react-router";

export type ScreenName = "landing" | "gallery" | "admin" | "event";

export interface RouteMatch {
  screen: ScreenName;
  params: Record<string, string>;
}

/** In order; the first pattern that matches wins. */
export const ROUTES: ReadonlyArray<{ path: string; screen: ScreenName }> = [
  { path: "/", screen: "landing" },
  { path: "/e/:slug", screen: "gallery" },
  { path: "/e/:slug/*", screen: "gallery" },
  { path: "/admin", screen: "admin" },
  { path: "/admin/events/:id", screen: "event" },
];

function decode(segment: string): string {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment; // a stray "%" is taken literally rather than breaking the page
  }
}

/** The screen for a path, or null for a path that no route knows. */
export function match_route(pathname: string): RouteMatch | null {
  for (const route of ROUTES) {
    const m = matchPath({ path: route.path, end: true }, pathname);
    if (m) {
      const params: Record<string, string> = {};
      for (const [k, v] of Object.entries(m.params)) if (v !== undefined && k !== "*") params[k] = decode(v);
      return { screen: route.screen, params };
    }
  }
  return null;
}
