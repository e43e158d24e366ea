// The photos API of the administrator and the guests: the paged list of an event, the delivery of
// a photo's files, and deletion with the clean-up of content no other photo uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "server/auth/auth.hpp"
#include "server/diag/diag.hpp"
#include "server/events/events.hpp"
#include "server/http/extract.hpp"
#include "server/photos/content.hpp"
#include "server/photos/photos.hpp"
#include "server/photos/routes.hpp"
#include "server/util/error.hpp"
#include "server/util/files.hpp"

namespace zelvora_server::photos {

namespace {

namespace beast_http = boost::beast::http;
using util::Fd;
using zelvora::rt::Task;

constexpr const char* kTarget = "zelvora_server::photos";

// Every variant is sent with the same cache header: a file is named after its content, so the
// bytes behind a URL never change while the photo exists.
constexpr const char* kCacheControl = "private, max-age=31536000, immutable";

// How much of a file one blocking-pool job reads and one socket write sends. The bytes on the
// wire are the same whatever the size (the length goes ahead in content-length), but every piece
// costs a trip to the pool and back: 256 KiB holds a thumbnail or a typical web copy whole, so
// most files go out with no trip beyond the one that opened them. 4 KiB pieces would cost 64.
constexpr size_t kFilePiece = 256 * 1024;

constexpr int64_t kDefaultLimit = 300;
constexpr int64_t kMaxLimit = 500;

const std::string& select_photo_by_id_sql() {
  static const std::string sql = std::string("SELECT ") + PHOTO_COLS + " FROM photos WHERE id = ?1";
  return sql;
}

Result<std::optional<PhotoRow>> query_photo(db::Conn& c, const std::string& id) {
  auto row = c.query_opt(select_photo_by_id_sql(), {id});
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<PhotoRow>();
  auto photo = PhotoRow::from_row(**row);
  if (!photo) return std::move(photo).error();
  return std::optional<PhotoRow>(std::move(*photo));
}

Task<PhotoRow> load_photo(StatePtr state, std::string id) {
  auto job = [id = std::move(id)](db::Conn& c) { return query_photo(c, id); };
  auto found = unwrap(co_await state->pool->run(std::move(job)));
  if (!found) throw AppError::not_found("photo not found");
  co_return std::move(*found);
}

// A file body read front to back on the blocking pool, one piece per read. The first piece was
// read when the file was opened, and the end is known from the length taken then, so a file that
// fits in one piece costs no further trip to the pool. The descriptor lives as long as the stream:
// when the client goes away the writer drops the stream and the file is closed with it.
class FileBody final : public http::BodyStream {
 public:
  FileBody(Fd fd, uint64_t length, std::unique_ptr<uint8_t[]> first, size_t first_size)
      : fd_(std::move(fd)), length_(length), first_(std::move(first)), first_size_(first_size) {}

  std::span<const uint8_t> take_held() override {
    if (!first_ || sent_ > 0) return {};
    sent_ = first_size_;
    held_ = true;
    return {first_.get(), first_size_};
  }

  Task<Result<size_t>> read(std::span<uint8_t> out) override {
    if (first_ && !held_) {
      size_t n = std::min(out.size(), first_size_ - sent_);
      std::memcpy(out.data(), first_.get() + sent_, n);
      sent_ += n;
      if (sent_ == first_size_) first_.reset();
      co_return n;
    }
    if (sent_ >= length_) co_return size_t(0);
    const int fd = fd_.get();
    uint8_t* dst = out.data();
    const size_t want = size_t(std::min<uint64_t>(out.size(), length_ - sent_));
    const off_t at = off_t(sent_);
    auto job = [fd, dst, want, at]() { return read_at(fd, dst, want, at); };
    auto got = co_await zelvora::rt::spawn_blocking(std::move(job));
    if (!got) co_return std::move(got).error();
    if (!*got) co_return std::move(*got).error();
    // A file that shrank ends early; the writer sees a body shorter than its content-length and
    // drops the connection instead of finishing the response.
    if (**got == 0) length_ = sent_;
    sent_ += **got;
    co_return **got;
  }

  static Result<size_t> read_at(int fd, uint8_t* dst, size_t want, off_t at) {
    for (;;) {
      ssize_t got = ::pread(fd, dst, want, at);
      if (got >= 0) return size_t(got);
      if (errno != EINTR) return Error::io(std::strerror(errno));
    }
  }

 private:
  Fd fd_;
  uint64_t length_;
  std::unique_ptr<uint8_t[]> first_;  // the rest of the first piece, until copied out
  size_t first_size_;
  bool held_ = false;                 // the first piece was handed over whole by take_held
  uint64_t sent_ = 0;
};

// A file opened for delivery: no descriptor when it could not be opened; else the descriptor with
// its length and first piece, or the error of reading them.
struct Opened {
  Fd fd;
  uint64_t length = 0;
  std::unique_ptr<uint8_t[]> first;
  size_t first_size = 0;
  std::optional<Error> error;
};

Opened open_for_reading(const std::filesystem::path& path) {
  Opened o;
  o.fd = Fd::open(path, O_RDONLY | O_CLOEXEC);
  if (!o.fd) return o;
  const int fd = o.fd.get();
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    o.error = Error::io(std::strerror(errno)).context("reading metadata of " + path.string());
    return o;
  }
  o.length = uint64_t(st.st_size);
  const size_t want = size_t(std::min<uint64_t>(o.length, kFilePiece));
  o.first = std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(want, 1));
  auto got = FileBody::read_at(fd, o.first.get(), want, 0);
  if (!got) {
    o.error = std::move(got).error().context("reading " + path.string());
    return o;
  }
  o.first_size = *got;
  return o;
}

enum class Variant { Thumb, Original, Web };

// The names are exact and case-sensitive; anything else, and no variant, means the web copy.
Variant variant_of(const std::optional<std::string>& v) {
  if (v == "t" || v == "thumb") return Variant::Thumb;
  if (v == "orig" || v == "original") return Variant::Original;
  return Variant::Web;
}

// Everything a file request needs from the database and the disk, gathered in one trip to the
// blocking pool: under load each trip costs a thread hand-off both ways, and a photo page asks for
// dozens of thumbnails at once.
struct FileLookup {
  std::optional<PhotoRow> photo;
  std::optional<events::EventRow> event;  // read when the photo exists
  Opened file;                            // opened when the photo and its event exist
};

Result<FileLookup> look_up_file(db::Pool& pool, const Config& config, const std::string& photo_id, Variant variant) {
  FileLookup out;
  auto rows = pool.with_conn([&](db::Conn& c) -> Status {
    auto photo = query_photo(c, photo_id);
    if (!photo) return std::move(photo).error();
    out.photo = std::move(*photo);
    if (!out.photo) return {};
    // The statement of events::load_event, run on this connection instead of in a trip of its own.
    static const std::string event_sql = std::string("SELECT ") + events::EVENT_COLS + " FROM events e WHERE e.id = ?1";
    auto row = c.query_opt(event_sql, {out.photo->event_id});
    if (!row) return std::move(row).error();
    if (!*row) return {};
    auto event = events::EventRow::from_row(**row);
    if (!event) return std::move(event).error();
    out.event = std::move(*event);
    return {};
  });
  if (!rows) return std::move(rows).error();
  if (!out.event) return out;
  const PhotoRow& p = *out.photo;
  switch (variant) {
    case Variant::Thumb: out.file = open_for_reading(config.thumb_path(p.orig_hash)); break;
    case Variant::Original: out.file = open_for_reading(config.orig_path(p.orig_hash, p.ext)); break;
    case Variant::Web: out.file = open_for_reading(config.web_path(p.orig_hash)); break;
  }
  return out;
}

bool is_status_filter(const std::string& s) {
  return s == "ready" || s == "processing" || s == "queued" || s == "failed";
}

}  // namespace

HandlerResult list_photos(StatePtr state, http::Request& req) {
  co_await auth::require_admin(state, req.headers);
  std::string event_id = req.param("id");
  using T = http::Query::Type;
  auto q = http::Query::parse(req, {{"limit", T::I64}, {"offset", T::I64}, {"status", T::Str}});

  const int64_t limit = q.i64("limit") ? std::clamp<int64_t>(*q.i64("limit"), 1, kMaxLimit) : kDefaultLimit;
  const int64_t offset = std::max<int64_t>(q.i64("offset").value_or(0), 0);
  std::optional<std::string> status = q.str("status");
  if (status && !is_status_filter(*status)) status.reset();

  struct Page {
    int64_t total = 0;
    std::vector<PhotoRow> rows;
  };
  // Two statements without a transaction: under concurrent imports the count may be off by the
  // photos inserted in between, which a paging client tolerates.
  auto job = [event_id, status, limit, offset](db::Conn& c) -> Result<Page> {
    static const std::string page_sql = std::string("SELECT ") + PHOTO_COLS +
                                        " FROM photos WHERE event_id=?1 ORDER BY created_at DESC, id DESC LIMIT ?2 "
                                        "OFFSET ?3";
    static const std::string filtered_sql = std::string("SELECT ") + PHOTO_COLS +
                                            " FROM photos WHERE event_id=?1 AND status=?2 ORDER BY created_at DESC, "
                                            "id DESC LIMIT ?3 OFFSET ?4";
    Page page;
    auto count = status ? c.query_opt("SELECT COUNT(*) FROM photos WHERE event_id=?1 AND status=?2", {event_id, *status})
                        : c.query_opt("SELECT COUNT(*) FROM photos WHERE event_id=?1", {event_id});
    if (!count) return std::move(count).error();
    if (*count) {
      auto n = (*count)->i64(0);
      if (!n) return std::move(n).error();
      page.total = *n;
    }
    auto rows = status ? c.query(filtered_sql, {event_id, *status, limit, offset})
                       : c.query(page_sql, {event_id, limit, offset});
    if (!rows) return std::move(rows).error();
    page.rows.reserve(rows->size());
    for (const auto& r : *rows) {
      auto p = PhotoRow::from_row(r);
      if (!p) return std::move(p).error();
      page.rows.push_back(std::move(*p));
    }
    return page;
  };
  Page page = unwrap(co_await state->pool->run(std::move(job)));

  nlohmann::json items = nlohmann::json::array();
  for (const auto& p : page.rows) items.push_back(p.to_json());
  nlohmann::json reply = nlohmann::json::object();
  reply["items"] = std::move(items);
  reply["total"] = page.total;
  co_return http::json(reply);
}

HandlerResult photo_file(StatePtr state, http::Request& req) {
  std::string id = req.param("id");
  auto q = http::Query::parse(req, {{"variant", http::Query::Type::Str}});
  const Variant variant = variant_of(q.str("variant"));

  // The file is opened along with the lookups, before access is decided; nothing of it is sent
  // unless the checks below pass, and the checks answer in their usual order.
  auto job = [&state, id = std::move(id), variant] { return look_up_file(*state->pool, state->config, id, variant); };
  FileLookup found = unwrap(unwrap(co_await zelvora::rt::spawn_blocking(std::move(job))));
  if (!found.photo) throw AppError::not_found("photo not found");
  if (!found.event) throw AppError::not_found("event not found");
  const PhotoRow& photo = *found.photo;

  const bool admin = co_await auth::is_admin(state, req.headers);
  if (!admin && !events::pin_unlocked(state->config, *found.event, req.headers))
    throw AppError::unauthorized("event PIN required");
  if (!admin && photo.status != "ready") throw AppError::not_found("photo is still being processed");

  Opened& file = found.file;
  // Whatever the reason (not made yet, removed, unreadable), a file that cannot be opened is one
  // the client may ask for again later; no other variant stands in for it.
  if (!file.fd) throw AppError::not_found("file not ready yet");
  if (file.error) throw AppError::from(*file.error);

  const std::string content_type = variant == Variant::Original ? content_type_for_ext(photo.ext) : "image/jpeg";
  const uint64_t length = file.length;
  auto body = std::make_shared<FileBody>(std::move(file.fd), length, std::move(file.first), file.first_size);
  auto res = http::Response::stream(std::move(body), length, content_type);
  res.stream_chunk = size_t(std::clamp<uint64_t>(length, 1, kFilePiece));
  res.headers.set(beast_http::field::cache_control, kCacheControl);
  co_return res;
}

HandlerResult delete_photo(StatePtr state, http::Request& req) {
  co_await auth::require_admin(state, req.headers);
  std::string id = req.param("id");
  PhotoRow photo = co_await load_photo(state, id);

  // Its face rows go with it through the cascading foreign key.
  RowDeleter remove_row = [photo](db::Conn& c) -> Result<std::vector<Content>> {
    if (auto d = c.exec("DELETE FROM photos WHERE id = ?1", {photo.id}); !d) return std::move(d).error();
    return std::vector<Content>{{photo.orig_hash, photo.ext}};
  };
  unwrap(co_await delete_unused_content_async(state, std::move(remove_row)));

  nlohmann::json reply = nlohmann::json::object();
  reply["deleted"] = photo.id;
  co_return http::json(reply);
}

}  // namespace zelvora_server::photos
