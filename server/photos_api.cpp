// The photos API of the administrator and the guests: the paged list of an event, the delivery of
// a photo's files, and deletion with the clean-up of content no other photo uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/auth.hpp"
#include "server/diag/diag.hpp"
#include "server/error.hpp"
#include "server/events.hpp"
#include "server/handlers.hpp"
#include "server/http/extract.hpp"
#include "server/photos.hpp"

namespace zelvora_server::photos {

namespace {

namespace beast_http = boost::beast::http;
using zelvora::rt::Task;

constexpr const char* kTarget = "zelvora_server::photos";

// Every variant is sent with the same cache header: a file is named after its content, so the
// bytes behind a URL never change while the photo exists.
constexpr const char* kCacheControl = "private, max-age=31536000, immutable";

// How much of a file one blocking-pool job reads and one socket write sends. The bytes on the
// wire are the same whatever the size (the length goes ahead in content-length); 4 KiB pieces
// would cost sixteen pool hops and sixteen writes for every 64 KiB piece, for nothing.
constexpr size_t kFilePiece = 64 * 1024;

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

// Owns a file descriptor; closes it when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// A file body read front to back on the blocking pool, one piece per read. The descriptor lives
// as long as the stream: when the client goes away the writer drops the stream and the file is
// closed with it.
class FileBody final : public http::BodyStream {
 public:
  explicit FileBody(Fd fd) : fd_(std::move(fd)) {}

  Task<Result<size_t>> read(std::span<uint8_t> out) override {
    const int fd = fd_.get();
    uint8_t* dst = out.data();
    const size_t want = out.size();
    const off_t at = offset_;
    auto job = [fd, dst, want, at]() -> Result<size_t> {
      for (;;) {
        ssize_t got = ::pread(fd, dst, want, at);
        if (got >= 0) return size_t(got);
        if (errno != EINTR) return Error::io(std::strerror(errno));
      }
    };
    auto got = co_await zelvora::rt::spawn_blocking(std::move(job));
    if (!got) co_return std::move(got).error();
    if (!*got) co_return std::move(*got).error();
    offset_ += off_t(**got);
    co_return **got;
  }

 private:
  Fd fd_;
  off_t offset_ = 0;
};

// The outcome of opening a file for delivery: no descriptor when it could not be opened, else the
// descriptor with either its length or the error of reading its metadata.
struct Opened {
  Fd fd;
  uint64_t length = 0;
  std::optional<Error> stat_error;
};

Opened open_for_reading(const std::filesystem::path& path) {
  Opened o;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return o;
  o.fd = Fd(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    o.stat_error = Error::io(std::strerror(errno)).context("reading metadata of " + path.string());
  } else {
    o.length = uint64_t(st.st_size);
  }
  return o;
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

  PhotoRow photo = co_await load_photo(state, std::move(id));
  std::string event_id = photo.event_id;
  events::EventRow event = co_await events::load_event(state, std::move(event_id));

  const bool admin = co_await auth::is_admin(state, req.headers);
  if (!admin && !events::pin_unlocked(state->config, event, req.headers))
    throw AppError::unauthorized("event PIN required");
  if (!admin && photo.status != "ready") throw AppError::not_found("photo is still being processed");

  const std::string variant = q.str("variant").value_or("web");
  std::filesystem::path path;
  std::string content_type = "image/jpeg";
  if (variant == "t" || variant == "thumb") {
    path = state->config.thumb_path(photo.orig_hash);
  } else if (variant == "orig" || variant == "original") {
    path = state->config.orig_path(photo.orig_hash, photo.ext);
    content_type = content_type_for_ext(photo.ext);
  } else {
    path = state->config.web_path(photo.orig_hash);
  }

  auto open_job = [path = std::move(path)] { return open_for_reading(path); };
  Opened opened = unwrap(co_await zelvora::rt::spawn_blocking(std::move(open_job)));
  // Whatever the reason (not made yet, removed, unreadable), a file that cannot be opened is one
  // the client may ask for again later; no other variant stands in for it.
  if (!opened.fd) throw AppError::not_found("file not ready yet");
  if (opened.stat_error) throw AppError::from(*opened.stat_error);

  auto body = std::make_shared<FileBody>(std::move(opened.fd));
  auto res = http::Response::stream(std::move(body), opened.length, content_type);
  res.stream_chunk = kFilePiece;
  res.headers.set(beast_http::field::cache_control, kCacheControl);
  co_return res;
}

HandlerResult delete_photo(StatePtr state, http::Request& req) {
  co_await auth::require_admin(state, req.headers);
  std::string id = req.param("id");
  PhotoRow photo = co_await load_photo(state, id);

  // The delete, the count and the removal of unused files run in one write transaction (the
  // DELETE comes first, so the write lock is taken at once). An upload of the same content then
  // inserts its row either before it, and the count sees the row and the files stay, or after the
  // files are gone, and the upload finds its original missing after its insert and writes it
  // again. Without the transaction a row could land between the count and the removal and be left
  // without its original.
  const Config& config = state->config;
  auto job = [&config, &photo](db::Conn& c) -> Status {
    if (auto d = c.exec("DELETE FROM photos WHERE id = ?1", {photo.id}); !d) return std::move(d).error();

    auto users = c.query_opt("SELECT COUNT(*) FROM photos WHERE orig_hash = ?1", {photo.orig_hash});
    Result<int64_t> count = Error("no count row", zelvora::ErrorKind::Database);
    if (!users) count = std::move(users).error();
    else if (*users) count = (*users)->i64(0);
    if (!count) {
      // The row is gone either way; keeping files that might still be in use is the safe side.
      zelvora::diag::emit(zelvora::diag::Level::Warning, kTarget,
                          "photo " + photo.id + " deleted, its files kept: counting the rows of its content failed: " +
                              count.error().full());
      return {};
    }
    if (*count == 0) {
      // A file that is missing (a copy never made) or cannot be removed does not stop the others.
      std::error_code ec;
      std::filesystem::remove(config.orig_path(photo.orig_hash, photo.ext), ec);
      std::filesystem::remove(config.web_path(photo.orig_hash), ec);
      std::filesystem::remove(config.thumb_path(photo.orig_hash), ec);
    }
    return {};
  };
  unwrap(co_await state->pool->transaction(std::move(job)));

  nlohmann::json reply = nlohmann::json::object();
  reply["deleted"] = photo.id;
  co_return http::json(reply);
}

}  // namespace zelvora_server::photos
