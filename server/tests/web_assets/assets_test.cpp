// The web application's files: content types, the build on disk before the stored one, and the
// stored table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "server/api/handlers.hpp"
#include "server/tests/support/http_client.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "server/tests/support/test_server.hpp"
#include "server/web_assets/assets.hpp"

using namespace zelvora_server;
using namespace zelvora_server::web_assets;
using zelvora_server::testing::TempDir;
using zelvora_server::testing::TestServer;

namespace {

void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Points WEB_DIST at a folder for the lifetime of the object (read by Config::load at start).
struct WebDist {
  explicit WebDist(const std::filesystem::path& p) { setenv("WEB_DIST", p.c_str(), 1); }
  ~WebDist() { unsetenv("WEB_DIST"); }
};

}  // namespace

TEST(Assets, MimeTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index-abc.js", "text/javascript; charset=utf-8"}, {"a.mjs", "text/javascript; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},              {"logo.svg", "image/svg+xml"},
      {"x.png", "image/png"},                            {"x.jpg", "image/jpeg"},
      {"x.jpeg", "image/jpeg"},                          {"x.webp", "image/webp"},
      {"f.ico", "image/x-icon"},                         {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},                         {"m.json", "application/json"},
      {"m.js.map", "application/json"},                  {"r.txt", "text/plain; charset=utf-8"},
      {"APP.JS", "application/octet-stream"},            {"js", "text/javascript; charset=utf-8"},
      {"page.html", "application/octet-stream"},         {"noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_for(c.path), c.type) << c.path;
}

TEST(Assets, ServedFromDiskFirstThenFromTheStoredBuild) {
  TempDir dist;
  WebDist env(dist.path());
  write(dist.path() / "index.html", "<p>disk index</p>");
  write(dist.path() / "assets" / "app.js", "disk();");
  TestServer srv;

  struct Case {
    std::string path;
    int status;
    std::string type, body;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<p>disk index</p>"},
      {"/admin", 200, "text/html; charset=utf-8", "<p>disk index</p>"},
      {"/e/some-slug/", 200, "text/html; charset=utf-8", "<p>disk index</p>"},
      {"/api/unknown", 200, "text/html; charset=utf-8", "<p>disk index</p>"},
      {"/api/health/", 200, "text/html; charset=utf-8", "<p>disk index</p>"},
      {"/assets/app.js", 200, "text/javascript; charset=utf-8", "disk();"},
      {"/assets/../index.html", 404, "text/plain; charset=utf-8", "not found"},
      {"/assets/a..b.js", 404, "text/plain; charset=utf-8", "not found"},
      {"/assets/%2e%2e/index.html", 404, "text/plain; charset=utf-8", "not found"},
      {"/assets/missing.js", 404, "text/plain; charset=utf-8", "not found"},
      // Only plain stored names: a NUL would cut the name down to app.js on its way to the disk.
      {"/assets/app.js%00.txt", 404, "text/plain; charset=utf-8", "not found"},
      {"/assets/app.js%00", 404, "text/plain; charset=utf-8", "not found"},
      {"/assets/app.js%0a", 404, "text/plain; charset=utf-8", "not found"},
      {"/assets/./app.js", 404, "text/plain; charset=utf-8", "not found"},
      {"/assets//app.js", 404, "text/plain; charset=utf-8", "not found"},
      {"/assets/%2Fapp.js", 404, "text/plain; charset=utf-8", "not found"},
      {"/assets/sub%5C..%5Capp.js", 404, "text/plain; charset=utf-8", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = srv.get(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(srv.request("POST", "/admin").status, 405);
  EXPECT_EQ(srv.request("POST", "/admin").header("allow"), "GET,HEAD");

  // Files of the stored build answer where the disk has none.
  for (const auto& e : entries()) {
    std::string path(e.path);
    if (path.rfind("assets/", 0) != 0) continue;
    auto r = srv.get("/" + path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body.size(), e.size) << path;
    EXPECT_EQ(r.header("content-type"), mime_for(path));
  }
}

TEST(Assets, WithoutABuildOnDiskTheStoredOneAnswers) {
  // The test build always carries the web app (configure refuses to go on without it).
  ASSERT_TRUE(WebAssets::get("index.html"));
  TempDir dist;
  WebDist env(dist.path() / "nothing-here");
  TestServer srv;
  auto r = srv.get("/admin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body.size(), WebAssets::get("index.html")->size());
  auto fav = srv.get("/favicon.svg");
  EXPECT_EQ(fav.status, 200);
  EXPECT_EQ(fav.header("content-type"), "image/svg+xml");
}

// A client that reads slowly keeps its answer for as long as it takes; an answer that carried its
// own copy of the 600 KB bundle cost that much per connection. A stored file goes out from the
// program's own bytes and a file of the build on disk from the file (sendfile), the same answer to
// every client on the wire.
TEST(Assets, AnswersShareTheFileInsteadOfCopyingIt) {
  std::string bundle;
  for (const auto& e : entries())
    if (std::string_view(e.path).starts_with("assets/") && std::string_view(e.path).ends_with(".js")) bundle = e.path;
  ASSERT_FALSE(bundle.empty());
  TempDir dist;
  WebDist env(dist.path());
  write(dist.path() / "index.html", "<p>disk index</p>");
  zelvora_server::testing::LocalState ls;

  struct Case {
    std::string name;
    api::HandlerResult (*handler)(StatePtr, http::Request&);
    std::string param;
    std::optional<std::span<const uint8_t>> stored;  // else the file on disk
    uint64_t length;
  } cases[] = {
      {"bundle", api::serve_asset, bundle.substr(7), WebAssets::get(bundle), WebAssets::get(bundle)->size()},
      {"favicon", api::serve_favicon, "", WebAssets::get("favicon.svg"), WebAssets::get("favicon.svg")->size()},
      {"page from disk", api::serve_index, "", std::nullopt, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = boost::beast::http::verb::get;
    if (!c.param.empty()) req.params["path"] = c.param;
    auto res = zelvora_server::testing::run_sync(c.handler(ls.state(), req));
    ASSERT_EQ(res.status, boost::beast::http::status::ok);
    if (c.stored) {
      auto* body = std::get_if<std::shared_ptr<http::BodyStream>>(&res.body);
      ASSERT_TRUE(body) << "the answer carries a body of its own";
      EXPECT_EQ(res.stream_length, c.length);
      auto held = (*body)->take_held();
      EXPECT_EQ(held.data(), c.stored->data()) << "not the stored bytes themselves";
      EXPECT_EQ(held.size(), c.length);
    } else {
      auto* file = std::get_if<http::FileRange>(&res.body);
      ASSERT_TRUE(file) << "the answer carries a body of its own";
      EXPECT_EQ(file->offset, 0u);
      EXPECT_EQ(file->length, c.length);
    }
  }

  // Answers from disk share one descriptor, which a replaced file renews.
  auto index_answer = [&] {
    http::Request req;
    req.method = boost::beast::http::verb::get;
    auto res = zelvora_server::testing::run_sync(api::serve_index(ls.state(), req));
    auto* file = std::get_if<http::FileRange>(&res.body);
    return file ? *file : http::FileRange{};
  };
  const http::FileRange first = index_answer(), second = index_answer();
  ASSERT_TRUE(first.owner);
  EXPECT_EQ(first.owner, second.owner) << "a descriptor per answer";
  write(dist.path() / "index.html.new", "<p>new disk index</p>");
  std::filesystem::rename(dist.path() / "index.html.new", dist.path() / "index.html");
  const http::FileRange renewed = index_answer();
  EXPECT_NE(renewed.owner, first.owner);
  EXPECT_EQ(renewed.length, 21u);
  write(dist.path() / "index.html", "<p>disk index</p>");

  // A file that leaves the build (a rebuild's old hashed names are never asked for again) is let go
  // once another file is opened.
  const auto old_asset = dist.path() / "assets" / "old-abc.js";
  write(old_asset, "old();");
  {
    http::Request req;
    req.method = boost::beast::http::verb::get;
    req.params["path"] = "old-abc.js";
    auto res = zelvora_server::testing::run_sync(api::serve_asset(ls.state(), req));
    ASSERT_TRUE(std::holds_alternative<http::FileRange>(res.body));
  }
  std::filesystem::remove(old_asset);
  write(dist.path() / "index.html", "<p>the disk index again</p>");
  index_answer();
  write(dist.path() / "index.html", "<p>disk index</p>");
  size_t still_open = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    still_open += std::filesystem::read_symlink(fd.path(), ec).string().starts_with(old_asset.string());
  }
  EXPECT_EQ(still_open, 0u) << "a removed file of the build is still held open";

  // On the wire: the same head and bytes from either source, and HEAD the same head alone.
  TestServer srv;
  const std::span<const uint8_t> js = *WebAssets::get(bundle);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/javascript; charset=utf-8\r\nConnection: close\r\n"
                           "Content-Length: " + std::to_string(js.size()) + "\r\n\r\n";
  const std::string get = "GET /" + bundle + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(zelvora_server::testing::raw_request(srv.port(), get), head + std::string(js.begin(), js.end()));
  EXPECT_EQ(zelvora_server::testing::raw_request(srv.port(), "HEAD" + get.substr(3)), head);
  const std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
                           "Content-Length: 17\r\n\r\n";
  EXPECT_EQ(zelvora_server::testing::raw_request(srv.port(), "HEAD /admin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            page);
  EXPECT_EQ(zelvora_server::testing::raw_request(srv.port(), "GET /admin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            page + "<p>disk index</p>");
}

TEST(Assets, StoredTableLookup) {
  auto table = entries();
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(std::string_view(table[i - 1].path), std::string_view(table[i].path));
  for (const auto& e : table) {
    std::string p(e.path), back = p;
    std::replace(back.begin(), back.end(), '/', '\\');
    ASSERT_TRUE(WebAssets::get(p)) << p;
    EXPECT_TRUE(WebAssets::get(back)) << back;  // backslashes read as slashes
    EXPECT_FALSE(WebAssets::get("/" + p));       // no leading slash
  }
  EXPECT_FALSE(WebAssets::get("INDEX.HTML"));
}
