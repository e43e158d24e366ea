// Behind the hub the whole application is served under "/t/<tunnel id>/…". The hub marks such a
// visit with the `bv_tunnel` cookie; the screens themselves always work with the plain paths.

const TUNNEL_COOKIE = /(?:^|; )bv_tunnel=([A-Za-z0-9_-]*)/;

/** "/t/<id>" when the page was opened through the hub, else "". */
export function tunnel_prefix(cookies: string = document.cookie): string {
  const m = TUNNEL_COOKIE.exec(cookies);
  // An empty value names no tunnel; "/t/" alone would be a broken address.
  if (!m || m[1] === "") return "";
  return `/t/${m[1]}`;
}

/** The location with the hub's "/t/<id>" removed from the front of its path. */
export function strip_tunnel_prefix<L extends { pathname: string }>(location: L): L {
  const path = location.pathname;
  if (!path.startsWith("/t/")) return location;
  const after_id = path.indexOf("/", 3);
  const rest = after_id < 0 ? "" : path.slice(after_id);
  return { ...location, pathname: rest === "" ? "/" : rest };
}
