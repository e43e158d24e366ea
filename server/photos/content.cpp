#include "server/photos/content.hpp"

#include <stdio.h>
#include <unistd.h>

#include <filesystem>

#include "server/diag/diag.hpp"
#include "server/photos/file_cache.hpp"
#include "server/util/files.hpp"
#include "server/util/ids.hpp"

namespace zelvora_server::photos {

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
  // Deliveries must find the deleted photos gone at once, and must not send files moved aside from
  // descriptors kept open.
  file_cache().drop_all();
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

zelvora::rt::Task<zelvora::Status> remove_if_unused(StatePtr state, Content content) {
  // A named std::function, not a lambda converted inside the co_await: g++ 12 destroys such a
  // temporary twice.
  RowDeleter nothing_deleted = [content](db::Conn&) -> Result<std::vector<Content>> {
    return std::vector<Content>{content};
  };
  co_return co_await delete_unused_content_async(std::move(state), std::move(nothing_deleted));
}

}  // namespace zelvora_server::photos
