/*
 * Puts photo test data behind a running server without going through its routes: rows are inserted
 * through the server's own connection pool, and files are written to the paths its configuration
 * gives. A test usually inserts an event, then a photo with that event's id, then files under the
 * photo's orig_hash, which (with ext for the original) is what ties a row to its files. Nothing
 * here checks that a row has its files or the reverse, so either can be left out on purpose.
 */
#include "server/tests/support/photos_fixture.hpp"

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "server/api/session.hpp"
#include "server/auth/auth.hpp"
#include "server/image/image.hpp"
#include "server/util/crypto.hpp"
#include "server/util/ids.hpp"
#include "server/util/text.hpp"

namespace zelvora_server::testing {

namespace {

void must(const zelvora::Status& s, const char* what) {
  if (!s) throw std::runtime_error(std::string(what) + ": " + s.error().full());
}

// Creates the parent folders first, because ofstream does not make them, and replaces a file that
// is already there.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), std::streamsize(content.size()));
  if (!out) throw std::runtime_error("writing " + path.string());
}

}  // namespace

TestEvent insert_event(TestServer& srv, const std::string& pin) {
  TestEvent e{util::new_id(), util::random_token(), pin};
  auto s = srv.state()->pool->with_conn([&](db::Conn& c) -> zelvora::Status {
    // The slug is built from the new id, so events inserted by one test do not collide on it.
    auto n = c.exec(
        "INSERT INTO events(id, slug, title, pin, upload_token, created_at) VALUES (?1, ?2, 'Test event', ?3, ?4, ?5)",
        {e.id, "test-" + e.id, pin, e.upload_token, util::now_ms()});
    if (!n) return std::move(n).error();
    return {};
  });
  must(s, "inserting event");
  return e;
}

TestPhoto insert_photo(TestServer& srv, const std::string& event_id, const std::function<void(TestPhoto&)>& adjust) {
  TestPhoto p;
  p.id = util::new_id();
  p.event_id = event_id;
  // adjust runs after the id and event id are set, so it can read or replace them, and before the
  // hash is filled in, so a hash it sets is kept.
  if (adjust) adjust(p);
  // Hashing the id gives each photo its own hash without needing any file content. Two photos
  // share a hash when adjust gives both the same one.
  if (p.orig_hash.empty()) p.orig_hash = util::blake3_hex(std::span<const uint8_t>(
                               reinterpret_cast<const uint8_t*>(p.id.data()), p.id.size()));
  auto s = srv.state()->pool->with_conn([&](db::Conn& c) -> zelvora::Status {
    auto n = c.exec(
        "INSERT INTO photos(id, event_id, orig_hash, filename, ext, bytes, taken_at, status, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        {p.id, p.event_id, p.orig_hash, p.filename, p.ext, p.bytes, db::opt(p.taken_at), p.status, p.created_at});
    if (!n) return std::move(n).error();
    return {};
  });
  must(s, "inserting photo");
  return p;
}

void put_original(TestServer& srv, const std::string& hash, const std::string& ext, const std::string& content) {
  write_file(srv.state()->config.orig_path(hash, ext), content);
}
void put_web(TestServer& srv, const std::string& hash, const std::string& content) {
  write_file(srv.state()->config.web_path(hash), content);
}
void put_thumb(TestServer& srv, const std::string& hash, const std::string& content) {
  write_file(srv.state()->config.thumb_path(hash), content);
}

// Follows the order of an upload: receive, append the content in one piece, then finish, and only
// then hand the file over by move.
photos::Incoming received_file(TestServer& srv, const std::string& content) {
  auto file = photos::Incoming::receive(srv.state()->config);
  if (!file) throw std::runtime_error("receive: " + file.error().full());
  must(file->append(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size())), "append");
  must(file->finish(), "finish");
  return std::move(*file);
}

photos::Incoming found_file(const std::filesystem::path& source, const std::string& content) {
  // The source must be on disk before it is opened read-only on the next line.
  write_file(source, content);
  auto file = photos::Incoming::found(util::Fd::open(source, O_RDONLY | O_CLOEXEC), UINT64_MAX);
  if (!file) throw std::runtime_error("found: " + file.error().full());
  return std::move(*file);
}

int64_t query_int(TestServer& srv, const std::string& sql, const std::string& param) {
  auto r = srv.state()->pool->with_conn([&](db::Conn& c) -> Result<int64_t> {
    std::vector<db::Value> params;
    // An empty param binds nothing, so the statement must then have no placeholder; an empty
    // string cannot be passed as a value this way.
    if (!param.empty()) params.emplace_back(param);
    auto row = c.query_opt(sql, std::move(params));
    if (!row) return std::move(row).error();
    // A statement that yields no row is an error here, unlike a COUNT(*), which yields a row even
    // when it counts nothing.
    if (!*row) return Error("no row");
    return (*row)->i64(0);
  });
  if (!r) throw std::runtime_error("query " + sql + ": " + r.error().full());
  return *r;
}

std::string admin_token(TestServer& srv) {
  // The start creates the local administrator; made here too in case it has not yet.
  auto made = run_sync(auth::ensure_local_admin(srv.state()));
  if (!made) throw std::runtime_error("ensure_local_admin: " + made.error().full());
  return srv.admin_token();
}

std::string tiny_jpeg(uint32_t n) {
  image::Image img;
  img.width = 48;
  img.height = 32;
  img.layout = image::Layout::RGB8;
  img.data.resize(size_t(img.width) * img.height * 3);
  // A block whose place and colour follow the bits of n keeps every photo's bytes apart.
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      uint8_t* px = &img.data[(size_t(y) * img.width + x) * 3];
      // The picture is a grid of 6 by 4 blocks of 8 pixels, numbered row by row from 0 to 23, and
      // block i is lit when bit i of n is set. For n = 5, blocks 0 and 2 of the top row are lit,
      // on a background of red 185 and green 145. Pixel x = 10, y = 9 lies in block 1 + 1 * 6 = 7,
      // so it follows bit 7.
      bool in_block = (x / 8 + (y / 8) * 6) < 24 && ((n >> ((x / 8 + (y / 8) * 6) % 24)) & 1);
      px[0] = in_block ? 230 : uint8_t(n * 37);
      px[1] = in_block ? 20 : uint8_t(n * 11 + 90);
      px[2] = uint8_t(x * 5 + y * 3);
    }
  }
  auto jpeg = image::encode_jpeg(img, 90);
  if (!jpeg) throw std::runtime_error("encoding test JPEG: " + jpeg.error().full());
  return std::string(jpeg->begin(), jpeg->end());
}

std::string pin_cookie(TestServer& srv, const TestEvent& event) {
  // The value is the PIN hashed with this server's own secret, so a cookie made for one server
  // does not fit another with a different secret.
  return api::pin_cookie_name(event.id) + "=" + util::keyed_hash(srv.state()->config.secret, event.pin);
}

}  // namespace zelvora_server::testing
