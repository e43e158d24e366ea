/*
 * Turns rows of the photos table into PhotoRow records and answers the lookups built on them: one
 * photo by id, or a page of an event's photos with the total. The blocking work takes a database
 * connection; the two tasks hand such work to the state's pool and await its result. Every
 * statement that reads photos selects PHOTO_COLS and decodes through PhotoRow::from_row, so a
 * column added to one must be added to the other. Database and decoding errors travel back as
 * Result values.
 */
#include "server/photos/photos.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace zelvora_server::photos {

const char* const PHOTO_COLS =
    "id, filename, bytes, width, height, taken_at, status, face_status, created_at, event_id, orig_hash, ext";

Result<PhotoRow> PhotoRow::from_row(const db::Row& row) {
  PhotoRow p;
  // Columns are read by name so that a statement listing them in another order still decodes;
  // the first mismatch ends the decoding with an error that names the column.
  auto text = [&](std::string_view col, std::string& out) -> zelvora::Status {
    auto v = row.text(col);
    if (!v) return std::move(v).error();
    out = std::move(*v);
    return {};
  };
  auto i64 = [&](std::string_view col, int64_t& out) -> zelvora::Status {
    auto v = row.i64(col);
    if (!v) return std::move(v).error();
    out = *v;
    return {};
  };
  // The braced list runs all five reads, left to right, before the loop checks the first status,
  // so with several bad columns the earliest in the list is reported.
  for (auto s : {text("id", p.id), text("filename", p.filename), i64("bytes", p.bytes), i64("width", p.width),
                 i64("height", p.height)}) {
    if (!s) return std::move(s).error();
  }
  // Two layers: the Result carries a failed read, the optional inside it an unknown time, which is
  // no error.
  auto taken = row.opt_i64("taken_at");
  if (!taken) return std::move(taken).error();
  p.taken_at = *taken;
  for (auto s : {text("status", p.status), text("face_status", p.face_status), i64("created_at", p.created_at),
                 text("event_id", p.event_id), text("orig_hash", p.orig_hash), text("ext", p.ext)}) {
    if (!s) return std::move(s).error();
  }
  return p;
}

// event_id, orig_hash and ext stay out of the reply, so a client doesn't learn the stored file's
// name from it.
nlohmann::json PhotoRow::to_json() const {
  // nlohmann::json keeps object members in a std::map, so they are written in ascending byte order.
  nlohmann::json j = nlohmann::json::object();
  j["bytes"] = bytes;
  j["created_at"] = created_at;
  j["face_status"] = face_status;
  j["filename"] = filename;
  j["height"] = height;
  j["id"] = id;
  j["status"] = status;
  if (taken_at) j["taken_at"] = *taken_at;
  j["width"] = width;
  return j;
}

Result<std::optional<PhotoRow>> find_photo(db::Conn& c, const std::string& id) {
  static const std::string sql = std::string("SELECT ") + PHOTO_COLS + " FROM photos WHERE id = ?1";
  auto row = c.query_opt(sql, {id});
  if (!row) return std::move(row).error();
  // No row is a success holding an empty optional; callers must check both layers before using the
  // photo.
  if (!*row) return std::optional<PhotoRow>();
  auto photo = PhotoRow::from_row(**row);
  if (!photo) return std::move(photo).error();
  return std::optional<PhotoRow>(std::move(*photo));
}

// `state` is a reference, so the caller's pointer must live until the task has used it; `id` is
// owned and moves into the job.
zelvora::rt::Task<Result<PhotoRow>> load_photo(const StatePtr& state, std::string id) {
  auto job = [id = std::move(id)](db::Conn& c) { return find_photo(c, id); };
  auto found = co_await state->pool->run(std::move(job));
  if (!found) co_return std::move(found).error();
  if (!*found) co_return zelvora::Error::not_found("photo not found");
  co_return std::move(**found);
}

namespace {

bool is_status_filter(const std::string& s) {
  return s == "ready" || s == "processing" || s == "queued" || s == "failed";
}

}  // namespace

zelvora::rt::Task<Result<PhotoPage>> list_page(const StatePtr& state, std::string event_id,
                                               std::optional<int64_t> limit, std::optional<int64_t> offset,
                                               std::optional<std::string> status) {
  // A limit of 0 becomes 1, 9000 becomes 500, and none gives 300.
  const int64_t page_size = limit ? std::clamp<int64_t>(*limit, 1, kMaxListLimit) : kDefaultListLimit;
  const int64_t start = std::max<int64_t>(offset.value_or(0), 0);
  // Must come before the job captures `status`: its presence alone later picks the filtered
  // statements.
  if (status && !is_status_filter(*status)) status.reset();

  auto job = [event_id = std::move(event_id), status = std::move(status), page_size,
              start](db::Conn& c) -> Result<PhotoPage> {
    // The id breaks ties in created_at; without it, photos of the same time could repeat or go
    // missing between pages.
    static const std::string page_sql = std::string("SELECT ") + PHOTO_COLS +
                                        " FROM photos WHERE event_id=?1 ORDER BY created_at DESC, id DESC LIMIT ?2 "
                                        "OFFSET ?3";
    // The status takes ?2 here, which shifts limit and offset to ?3 and ?4; the bound values below
    // must follow.
    static const std::string filtered_sql = std::string("SELECT ") + PHOTO_COLS +
                                            " FROM photos WHERE event_id=?1 AND status=?2 ORDER BY created_at DESC, "
                                            "id DESC LIMIT ?3 OFFSET ?4";
    PhotoPage page;
    auto count = status ? c.query_opt("SELECT COUNT(*) FROM photos WHERE event_id=?1 AND status=?2", {event_id, *status})
                        : c.query_opt("SELECT COUNT(*) FROM photos WHERE event_id=?1", {event_id});
    if (!count) return std::move(count).error();
    if (*count) {
      auto n = (*count)->i64(0);
      if (!n) return std::move(n).error();
      page.total = *n;
    }
    // An offset past the end gives no items but keeps the total: offset 600 of 450 photos returns
    // an empty page with total 450.
    auto rows = status ? c.query(filtered_sql, {event_id, *status, page_size, start})
                       : c.query(page_sql, {event_id, page_size, start});
    if (!rows) return std::move(rows).error();
    page.items.reserve(rows->size());
    for (const auto& r : *rows) {
      auto p = PhotoRow::from_row(r);
      // One row that cannot be decoded fails the whole page.
      if (!p) return std::move(p).error();
      page.items.push_back(std::move(*p));
    }
    return page;
  };
  co_return co_await state->pool->run(std::move(job));
}

// Expects the stored form, lowercase and without a dot: "PNG" or ".png" would fall through to
// image/jpeg, as "jpg" does.
std::string content_type_for_ext(std::string_view ext) {
  if (ext == "webp") return "image/webp";
  if (ext == "png") return "image/png";
  return "image/jpeg";
}

}  // namespace zelvora_server::photos
