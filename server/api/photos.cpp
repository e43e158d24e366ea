// The photos API of the administrator and the guests: the paged list of an event, the delivery of
// a photo's files, and deletion with the clean-up of content no other photo uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/diag.hpp"
#include "server/api/handlers.hpp"
#include "server/api/session.hpp"
#include "server/events/events.hpp"
#include "server/http/extract.hpp"
#include "server/photos/content.hpp"
#include "server/photos/file_cache.hpp"
#include "server/photos/photos.hpp"
#include "server/util/files.hpp"

namespace zelvora_server::api {

namespace {

namespace beast_http = boost::beast::http;
using photos::Content;
using photos::delete_unused_content_async;
using photos::file_cache;
using photos::FileCache;
using photos::FileFacts;
using photos::FileKind;
using photos::OpenFile;
using photos::PHOTO_COLS;
using photos::PhotoRow;
using photos::RowDeleter;
using util::Fd;
using zelvora::rt::Task;

constexpr const char* kTarget = "zelvora_server::photos";

// Every variant is sent with the same cache header: a file is named after its content, so the
// bytes behind a URL never change while the photo exists.
constexpr const char* kCacheControl = "private, max-age=31536000, immutable";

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

enum class Variant { Thumb, Original, Web };

// The names are exact and case-sensitive; anything else, and no variant, means the web copy.
Variant variant_of(const std::optional<std::string>& v) {
  if (v == "t" || v == "thumb") return Variant::Thumb;
  if (v == "orig" || v == "original") return Variant::Original;
  return Variant::Web;
}

FileKind kind_of(Variant v) {
  switch (v) {
    case Variant::Thumb: return FileKind::Thumb;
    case Variant::Original: return FileKind::Original;
    case Variant::Web: break;
  }
  return FileKind::Web;
}

// A file opened for delivery: nothing when it could not be opened; else the open file, or the
// error of reading its length.
struct Opened {
  std::shared_ptr<const OpenFile> file;
  std::optional<Error> error;
};

Opened open_for_reading(const std::filesystem::path& path) {
  Opened o;
  Fd fd = Fd::open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return o;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    o.error = Error::io(std::strerror(errno)).context("reading metadata of " + path.string());
    return o;
  }
  auto f = std::make_shared<OpenFile>();
  f->fd = std::move(fd);
  f->length = uint64_t(st.st_size);
  o.file = std::move(f);
  return o;
}

// What a file request finds, from the cache or the database, and the file opened.
struct FileLookup {
  bool photo_found = false;
  std::shared_ptr<const FileFacts> facts;  // present when the photo and its event exist
  Opened file;                             // opened when the photo and its event exist
};

// The facts of a photo from the database: nothing when the photo is not there; facts without an
// event id when its event is gone.
Result<std::optional<FileFacts>> read_facts(db::Pool& pool, const std::string& photo_id) {
  std::optional<FileFacts> out;
  auto rows = pool.with_conn([&](db::Conn& c) -> Status {
    auto photo = query_photo(c, photo_id);
    if (!photo) return std::move(photo).error();
    if (!*photo) return {};
    out.emplace();
    // The statement of events::load_event, run on this connection instead of in a trip of its own.
    static const std::string event_sql = std::string("SELECT ") + events::EVENT_COLS + " FROM events e WHERE e.id = ?1";
    auto row = c.query_opt(event_sql, {(*photo)->event_id});
    if (!row) return std::move(row).error();
    if (!*row) return {};
    auto event = events::EventRow::from_row(**row);
    if (!event) return std::move(event).error();
    out->event_id = event->id;
    out->event_pin = event->pin;
    out->status = (*photo)->status;
    out->hash = (*photo)->orig_hash;
    out->ext = (*photo)->ext;
    return {};
  });
  if (!rows) return std::move(rows).error();
  return out;
}

std::filesystem::path path_of(const Config& config, const FileFacts& f, Variant variant) {
  switch (variant) {
    case Variant::Thumb: return config.thumb_path(f.hash);
    case Variant::Original: return config.orig_path(f.hash, f.ext);
    case Variant::Web: break;
  }
  return config.web_path(f.hash);
}

// One trip to the blocking pool for whatever the cache did not have: the facts (two statements on
// one connection) and the file. What was found is kept for the next request.
Result<FileLookup> look_up_file(db::Pool& pool, const Config& config, const std::string& photo_id, Variant variant,
                                std::shared_ptr<const FileFacts> facts) {
  FileCache& cache = file_cache();
  const uint64_t epoch = cache.epoch();
  FileLookup out;
  if (!facts) {
    auto read = read_facts(pool, photo_id);
    if (!read) return std::move(read).error();
    if (!*read) return out;
    out.photo_found = true;
    if ((*read)->event_id.empty()) return out;
    facts = std::make_shared<const FileFacts>(**read);
    cache.keep_facts(photo_id, **read, epoch);
  }
  out.photo_found = true;
  out.facts = facts;
  out.file = open_for_reading(path_of(config, *facts, variant));
  if (out.file.file) cache.keep_file(facts->hash, kind_of(variant), out.file.file, epoch);
  return out;
}

bool is_status_filter(const std::string& s) {
  return s == "ready" || s == "processing" || s == "queued" || s == "failed";
}

}  // namespace

HandlerResult list_photos(StatePtr state, http::Request& req) {
  co_await require_admin(state, req.headers);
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

  // A photo whose facts and file are both in memory costs no trip to the blocking pool. Otherwise
  // the file is opened along with the lookups, before access is decided; nothing of it is sent
  // unless the checks below pass, and the checks answer in their usual order.
  FileLookup found;
  std::shared_ptr<const FileFacts> cached = file_cache().facts(id);
  std::shared_ptr<const OpenFile> cached_file = cached ? file_cache().file(cached->hash, kind_of(variant)) : nullptr;
  if (cached_file) {
    found.photo_found = true;
    found.facts = std::move(cached);
    found.file.file = std::move(cached_file);
  } else {
    auto job = [&state, &id, variant, cached = std::move(cached)] {
      return look_up_file(*state->pool, state->config, id, variant, cached);
    };
    found = unwrap(co_await zelvora::rt::spawn_blocking(std::move(job)));
  }
  if (!found.photo_found) throw AppError::not_found("photo not found");
  if (!found.facts) throw AppError::not_found("event not found");
  const FileFacts& facts = *found.facts;

  const bool admin = co_await is_admin(state, req.headers);
  if (!admin) {
    events::EventRow event;
    event.id = facts.event_id;
    event.pin = facts.event_pin;
    require_pin(state->config, event, req.headers);
  }
  if (!admin && facts.status != "ready") throw AppError::not_found("photo is still being processed");

  // Whatever the reason (not made yet, removed, unreadable), a file that cannot be opened is one
  // the client may ask for again later; no other variant stands in for it.
  if (found.file.error) throw AppError::from(*found.file.error);
  if (!found.file.file) throw AppError::not_found("file not ready yet");

  const std::string content_type = variant == Variant::Original ? photos::content_type_for_ext(facts.ext) : "image/jpeg";
  const OpenFile& file = *found.file.file;
  http::FileRange range{found.file.file, file.fd.get(), 0, file.length};
  auto res = http::Response::file(std::move(range), content_type);
  res.headers.set(beast_http::field::cache_control, kCacheControl);
  co_return res;
}

HandlerResult delete_photo(StatePtr state, http::Request& req) {
  co_await require_admin(state, req.headers);
  std::string id = req.param("id");
  PhotoRow photo = co_await load_photo(state, id);

  // A named value, not a temporary built inside the co_await: g++ 12 destroys such a temporary twice.
  photos::Content content{photo.orig_hash, photo.ext};
  unwrap(co_await photos::delete_photo(state, photo.id, std::move(content)));

  nlohmann::json reply = nlohmann::json::object();
  reply["deleted"] = photo.id;
  co_return http::json(reply);
}

}  // namespace zelvora_server::api
