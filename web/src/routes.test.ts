import { describe, expect, it } from "vitest";
import { match_route } from "./routes";
import { strip_tunnel_prefix } from "./lib/tunnel";

describe("match_route", () => {
  it.each([
    ["/", { screen: "landing", params: {} }],
    ["/e/party", { screen: "gallery", params: { slug: "party" } }],
    ["/e/party/", { screen: "gallery", params: { slug: "party" } }],
    ["/e/party/photos/12", { screen: "gallery", params: { slug: "party" } }],
    ["/e/Mixed-Case", { screen: "gallery", params: { slug: "Mixed-Case" } }],
    ["/e/%E0%B8%81", { screen: "gallery", params: { slug: "ก" } }],
    ["/e/100%", { screen: "gallery", params: { slug: "100%" } }],
    ["/admin", { screen: "admin", params: {} }],
    ["/admin/", { screen: "admin", params: {} }],
    ["/admin/events/0193-abc", { screen: "event", params: { id: "0193-abc" } }],
  ])("%j is %j", (path, expected) => {
    expect(match_route(path)).toEqual(expected);
  });

  it.each(["/e", "/e/", "/admin/events", "/admin/events/1/photos", "/admin/x", "/nope", "/assets/x.js", "/t/abc/e/x"])(
    "%j is unknown",
    (path) => {
      expect(match_route(path)).toBeNull();
    },
  );

  it("matches the hub's addresses once the prefix is gone", () => {
    const at = (pathname: string) => match_route(strip_tunnel_prefix({ pathname }).pathname);
    expect(at("/t/tun-1/e/party/")).toEqual({ screen: "gallery", params: { slug: "party" } });
    expect(at("/t/tun-1/admin/events/7")).toEqual({ screen: "event", params: { id: "7" } });
    expect(at("/t/tun-1")).toEqual({ screen: "landing", params: {} });
  });
});
