#include "server/photos/photos.hpp"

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
  for (auto s : {text("id", p.id), text("filename", p.filename), i64("bytes", p.bytes), i64("width", p.width),
                 i64("height", p.height)}) {
    if (!s) return std::move(s).error();
  }
  auto taken = row.opt_i64("taken_at");
  if (!taken) return std::move(taken).error();
  p.taken_at = *taken;
  for (auto s : {text("status", p.status), text("face_status", p.face_status), i64("created_at", p.created_at),
                 text("event_id", p.event_id), text("orig_hash", p.orig_hash), text("ext", p.ext)}) {
    if (!s) return std::move(s).error();
  }
  return p;
}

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

std::string content_type_for_ext(std::string_view ext) {
  if (ext == "webp") return "image/webp";
  if (ext == "png") return "image/png";
  return "image/jpeg";
}

}  // namespace zelvora_server::photos
