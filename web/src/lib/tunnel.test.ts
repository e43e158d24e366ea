import { describe, expect, it } from "vitest";
import { strip_tunnel_prefix, tunnel_prefix } from "./tunnel";

describe("tunnel_prefix", () => {
  it.each([
    ["bv_tunnel=abc123", "/t/abc123"],
    ["theme=x; bv_tunnel=Ab_9-z", "/t/Ab_9-z"],
    ["bv_tunnel=abc.def; other=1", "/t/abc"], // cut at the first character outside [A-Za-z0-9_-]
    ["bv_tunnel=abc;other=1", "/t/abc"],
    ["", ""],
    ["session=zz", ""],
    ["xbv_tunnel=abc", ""], // another cookie whose name merely ends the same way
    ["a=1;bv_tunnel=abc", ""], // the name must start the text or follow "; "
    ["bv_tunnel=", ""],
    ["bv_tunnel=%2Fx", ""],
  ])("%j gives %j", (cookies, prefix) => {
    expect(tunnel_prefix(cookies)).toBe(prefix);
  });
});

describe("strip_tunnel_prefix", () => {
  it.each([
    ["/t/abc/e/party/", "/e/party/"],
    ["/t/abc/admin/events/42", "/admin/events/42"],
    ["/t/abc", "/"],
    ["/t/abc/", "/"],
    ["/t/", "/"],
    ["/e/party/", "/e/party/"],
    ["/", "/"],
    ["/tt/abc/admin", "/tt/abc/admin"],
    ["/t", "/t"],
    ["/admin/t/abc", "/admin/t/abc"],
  ])("%j becomes %j", (pathname, expected) => {
    expect(strip_tunnel_prefix({ pathname }).pathname).toBe(expected);
  });

  it("keeps the rest of the location", () => {
    const loc = { pathname: "/t/x/e/s", search: "?a=1", hash: "#h", key: "k1" };
    expect(strip_tunnel_prefix(loc)).toEqual({ ...loc, pathname: "/e/s" });
  });
});
