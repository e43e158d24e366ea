import { afterEach, describe, expect, it, vi } from "vitest";
import {
  ApiError,
  api,
  api_request,
  create_event,
  create_first_admin,
  delete_event,
  delete_photo,
  download_as_file,
  renew_upload_token,
  save_event_settings,
  sign_in,
  sign_out,
  unlock_gallery,
  search_selfie,
  upload_files,
  NETWORK_ERROR_TEXT,
  SEARCH_FAILED_TEXT,
  DOWNLOAD_FAILED_TEXT,
} from "./api";
import { fake_xhr } from "@/test/fake_xhr";

/** Answers every fetch with the given reply and records the requests. */
function serve(body: string, init: ResponseInit) {
  const calls: { url: string; init: RequestInit }[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, req: RequestInit = {}) => {
      calls.push({ url, init: req });
      return new Response(body, init);
    }),
  );
  return calls;
}

async function failure_of(p: Promise<unknown>): Promise<unknown> {
  try {
    await p;
  } catch (err) {
    return err;
  }
  throw new Error("the call succeeded");
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("api_request", () => {
  it("answers the reply's JSON, or nothing for an empty reply", async () => {
    serve('{"b":1,"a":[2]}', { status: 200 });
    expect(await api_request("/api/x")).toEqual({ b: 1, a: [2] });
    serve("", { status: 200 });
    expect(await api_request("/api/x")).toBeUndefined();
  });

  it.each([
    ["an object with error", '{"error":"event not found"}', 404, "Not Found", "event not found"],
    ["a non-text error", '{"error":42}', 400, "Bad Request", "42"],
    ["an object without error", '{"message":"x"}', 409, "Conflict", "Conflict"],
    ["an array", '["error"]', 400, "Bad Request", "Bad Request"],
    ["an empty body", "", 500, "Internal Server Error", "Internal Server Error"],
    ["a plain-text refusal", "Content-Type must be application/json", 415, "Unsupported Media Type", "Unsupported Media Type"],
    ["no status text (HTTP/2)", "", 502, "", "HTTP 502"],
  ])("a failed reply with %s fails with its status and %j", async (_what, body, status, statusText, message) => {
    serve(body, { status, statusText });
    const err = await failure_of(api_request("/api/x"));
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ status, message });
  });

  it("fails with the parser's error when a success reply is not JSON", async () => {
    // What an unknown API path gets: the application's page instead of JSON.
    serve("<!doctype html><html></html>", { status: 200 });
    const err = await failure_of(api_request("/api/nope"));
    expect(err).toBeInstanceOf(SyntaxError);
    expect(err).not.toBeInstanceOf(ApiError);
  });

  it("passes a network failure on with the browser's message", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))));
    const err = await failure_of(api.get("/api/x"));
    expect(err).toBeInstanceOf(TypeError);
    expect((err as Error).message).toBe("Failed to fetch");
  });

  it("sends values as JSON, cookies included, and nothing when there is no value", async () => {
    const calls = serve("{}", { status: 200 });
    await api.post("/api/events", { title: "ก" });
    await api.patch("/api/events/1", { pin: "" });
    await api.post("/api/auth/logout");
    await api.delete("/api/photos/9");
    await api.get("/api/events");
    expect(calls.map((c) => [c.init.method ?? "GET", c.url, c.init.body])).toEqual([
      ["POST", "/api/events", '{"title":"ก"}'],
      ["PATCH", "/api/events/1", '{"pin":""}'],
      ["POST", "/api/auth/logout", undefined],
      ["DELETE", "/api/photos/9", undefined],
      ["GET", "/api/events", undefined],
    ]);
    expect(calls[0].init.headers).toEqual({ "Content-Type": "application/json" });
    expect(calls[2].init.headers).toBeUndefined();
    expect(calls.every((c) => c.init.credentials === "same-origin")).toBe(true);
  });
});

describe("the changes", () => {
  const fields = { title: "T", partner_a: "A", partner_b: "B", event_date: "2026-12-17", pin: "", face_enabled: true };
  const credentials = { username: "admin", password: "secret" };
  it.each([
    ["create_first_admin", () => create_first_admin(credentials), "POST", "/api/auth/setup", credentials],
    ["sign_in", () => sign_in(credentials), "POST", "/api/auth/login", credentials],
    ["sign_out", () => sign_out(), "POST", "/api/auth/logout", undefined],
    ["create_event", () => create_event(fields), "POST", "/api/events", fields],
    ["save_event_settings", () => save_event_settings("e/1", { ...fields, slug: "s" }), "PATCH", "/api/events/e%2F1", { ...fields, slug: "s" }],
    ["delete_event", () => delete_event("e/1"), "DELETE", "/api/events/e%2F1", undefined],
    ["renew_upload_token", () => renew_upload_token("e/1"), "POST", "/api/events/e%2F1/token", undefined],
    ["delete_photo", () => delete_photo("p 1"), "DELETE", "/api/photos/p%201", undefined],
    ["unlock_gallery", () => unlock_gallery("งาน", " 1234 "), "POST", "/api/g/%E0%B8%87%E0%B8%B2%E0%B8%99/unlock", { pin: " 1234 " }],
  ] as const)("%s sends %s %s", async (_name, call, method, url, value) => {
    const calls = serve('{"id":"e1"}', { status: 200 });
    await call();
    expect(calls).toHaveLength(1);
    expect(calls[0].url).toBe(url);
    expect(calls[0].init.method).toBe(method);
    expect(calls[0].init.credentials).toBe("same-origin");
    if (value === undefined) {
      expect(calls[0].init.body).toBeUndefined();
    } else {
      expect(JSON.parse(String(calls[0].init.body))).toEqual(value);
      expect(calls[0].init.headers).toEqual({ "Content-Type": "application/json" });
    }
  });

  it("a refused change fails with the server's text", async () => {
    serve('{"error":"PIN ไม่ถูกต้อง"}', { status: 403 });
    const err = await failure_of(unlock_gallery("s", "0000"));
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).status).toBe(403);
    expect((err as ApiError).message).toBe("PIN ไม่ถูกต้อง");
  });
});

describe("search_selfie", () => {
  it("sends the image as the field selfie under selfie.jpg to the encoded slug", async () => {
    const calls = serve('{"count":0,"message":"m","results":[]}', { status: 200 });
    const reply = await search_selfie("a b", new Blob(["x"], { type: "image/jpeg" }));
    expect(reply).toEqual({ count: 0, message: "m", results: [] });
    expect(calls[0].url).toBe("/api/g/a%20b/faces/search");
    const form = calls[0].init.body as FormData;
    expect((form.get("selfie") as File).name).toBe("selfie.jpg");
  });

  it.each([
    ['{"error":"face search is off"}', 403, "face search is off"],
    ["", 500, SEARCH_FAILED_TEXT],
    ["oops", 502, SEARCH_FAILED_TEXT],
    ["not json", 200, SEARCH_FAILED_TEXT],
  ])("%j with status %d fails with %j", async (body, status, message) => {
    serve(body, { status });
    expect(await failure_of(search_selfie("s", new Blob(["x"])))).toMatchObject({ status, message });
  });
});

describe("download_as_file", () => {
  it("offers the reply as a file and releases its address 30 s later", async () => {
    const calls = serve("PK-zip-bytes", { status: 200 });
    const clicked: Array<{ href: string; download: string; attached: boolean }> = [];
    const body = { children: new Set<unknown>(), appendChild: (el: unknown) => body.children.add(el) };
    vi.stubGlobal("document", {
      body,
      createElement: () => {
        const a = {
          href: "",
          download: "",
          style: {} as Record<string, string>,
          click: () => clicked.push({ href: a.href, download: a.download, attached: body.children.has(a) }),
          remove: () => body.children.delete(a),
        };
        return a;
      },
    });
    const revoked: string[] = [];
    vi.spyOn(URL, "createObjectURL").mockReturnValue("blob:zip-1");
    vi.spyOn(URL, "revokeObjectURL").mockImplementation((u) => void revoked.push(u));
    vi.useFakeTimers();
    try {
      await download_as_file("/api/g/s/faces/download", { photo_ids: ["a", "b"] }, "my-photos.zip");
      expect(calls[0].init).toMatchObject({ method: "POST", body: '{"photo_ids":["a","b"]}' });
      expect(clicked).toEqual([{ href: "blob:zip-1", download: "my-photos.zip", attached: true }]);
      expect(body.children.size).toBe(0); // the temporary link is gone again
      vi.advanceTimersByTime(29_999);
      expect(revoked).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(revoked).toEqual(["blob:zip-1"]);
    } finally {
      vi.useRealTimers();
      vi.restoreAllMocks();
    }
  });

  it.each([
    ['{"error":"no photos chosen"}', 400, "no photos chosen"],
    ["", 500, DOWNLOAD_FAILED_TEXT],
  ])("%j with status %d fails with %j", async (body, status, message) => {
    serve(body, { status });
    expect(await failure_of(download_as_file("/api/g/s/faces/download", { photo_ids: [] }, "x.zip"))).toMatchObject({
      status,
      message,
    });
  });
});

const files = (...names: string[]) => names.map((n) => new File(["data"], n, { type: "image/jpeg" }));

describe("upload_files", () => {
  it("sends one file after another, reports progress per file and sums the replies", async () => {
    const xhr = fake_xhr([
      { status: 200, body: '{"duplicated":0,"ids":["a"],"uploaded":1}' },
      { status: 200, body: '{"duplicated":1,"ids":[],"uploaded":0}' },
      { status: 200, body: "" }, // no JSON body counts as one new photo
    ]);
    const progress: Array<[number, number]> = [];
    const sums = await upload_files("ev1", files("a.jpg", "b.png", "c.webp"), (i, p) => progress.push([i, p]));
    expect(sums).toEqual({ uploaded: 2, duplicated: 1 });
    expect(xhr.sends.map((s) => `${s.url} ${s.file}`)).toEqual([
      "/api/events/ev1/photos a.jpg",
      "/api/events/ev1/photos b.png",
      "/api/events/ev1/photos c.webp",
    ]);
    expect(xhr.max_in_flight()).toBe(1);
    expect(progress).toEqual([
      [0, 33],
      [0, 100],
      [1, 33],
      [1, 100],
      [2, 33],
      [2, 100],
    ]);
  });

  it.each([
    ["the server's error", { status: 400, body: '{"error":"unsupported file"}' }, 400, "unsupported file"],
    ["the status text", { status: 400, body: "" }, 400, "Bad Request"],
    ["the network text", "network" as const, 0, NETWORK_ERROR_TEXT],
  ])("stops at the first failure and passes on %s", async (_what, failure, status, message) => {
    const xhr = fake_xhr([{ status: 200, body: '{"duplicated":0,"uploaded":1}' }, failure]);
    const err = await failure_of(upload_files("ev1", files("a.jpg", "b.jpg", "c.jpg")));
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ status, message });
    expect(xhr.sends).toHaveLength(2); // c.jpg is never sent
  });
});
