// The photo insert and the original store shared by the folder importer and the upload.
#include <stdio.h>
#include <unistd.h>

#include <filesystem>

#include "server/diag/diag.hpp"
#include "server/photos/photos.hpp"
#include "server/util/files.hpp"
#include "server/util/ids.hpp"

namespace zelvora_server::photos {

const char* const INSERT_PHOTO_SQL =
    "INSERT INTO photos(id, event_id, orig_hash, filename, ext, bytes, status, face_status, created_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,'queued','queued',?7) ON CONFLICT(event_id, orig_hash) DO NOTHING";

zelvora::Status store_original(const Config& config, std::string_view hash, std::string_view ext,
                               std::span<const uint8_t> bytes) {
  // The store is content-addressed: a file already under this name holds these very bytes (it was
  // renamed into place whole), so it is never written again.
  auto r = util::write_file_if_absent(config.orig_path(hash, ext), bytes);
  if (!r) return std::move(r).error();
  return {};
}

zelvora::Result<int64_t> insert_photo(db::Conn& c, const Config& config, const std::string& event_id,
                                      const std::string& hash, const std::string& file_name, const std::string& ext,
                                      std::span<const uint8_t> bytes) {
  auto n = c.exec(INSERT_PHOTO_SQL,
                  {util::new_id(), event_id, hash, file_name, ext, int64_t(bytes.size()), util::now_ms()});
  if (!n || *n == 0) return n;
  std::error_code ec;
  if (!std::filesystem::exists(config.orig_path(hash, ext), ec)) {
    if (auto s = store_original(config, hash, ext, bytes); !s) return std::move(s).error();
  }
  return n;
}

namespace {

struct MovedAside {
  std::filesystem::path from, to;
};

// Moves the three files of a content to hidden names beside them; a file that is not there (a copy
// never made) or cannot be moved is passed over, as its removal would be.
void move_aside(const Config& config, const Content& c, std::vector<MovedAside>& moved) {
  for (const auto& path : {config.orig_path(c.hash, c.ext), config.web_path(c.hash), config.thumb_path(c.hash)}) {
    std::filesystem::path aside = path.parent_path() / (std::string(util::kTempPrefix) + util::random_suffix(12));
    if (::rename(path.c_str(), aside.c_str()) == 0) moved.push_back({path, aside});
  }
}

}  // namespace

zelvora::Status delete_unused_content(db::Pool& pool, const Config& config, const RowDeleter& delete_rows) {
  std::vector<MovedAside> moved;
  auto done = pool.with_transaction([&](db::Conn& c) -> zelvora::Status {
    auto contents = delete_rows(c);
    if (!contents) return std::move(contents).error();
    for (const Content& content : *contents) {
      auto users = c.query_opt("SELECT COUNT(*) FROM photos WHERE orig_hash = ?1", {content.hash});
      Result<int64_t> count = zelvora::Error::database("no count row");
      if (!users) count = std::move(users).error();
      else if (*users) count = (*users)->i64(0);
      if (!count) {
        zelvora::diag::emit(zelvora::diag::Level::Warning, "zelvora_server::photos",
                            "files of content " + content.hash +
                                " kept: counting the photos that use it failed: " + count.error().full());
        continue;
      }
      if (*count == 0) move_aside(config, content, moved);
    }
    return {};
  });
  if (!done) {
    for (const MovedAside& m : moved) ::rename(m.to.c_str(), m.from.c_str());
    return done;
  }
  for (const MovedAside& m : moved) ::unlink(m.to.c_str());
  return {};
}

zelvora::rt::Task<zelvora::Status> delete_unused_content_async(StatePtr state, RowDeleter delete_rows) {
  auto job = [state, delete_rows = std::move(delete_rows)] {
    return delete_unused_content(*state->pool, state->config, delete_rows);
  };
  auto r = co_await zelvora::rt::spawn_blocking(std::move(job));
  if (!r) co_return std::move(r).error();
  co_return std::move(*r);
}

}  // namespace zelvora_server::photos
