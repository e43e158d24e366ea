#include "server/photos/content.hpp"

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string_view>

#include "server/diag/diag.hpp"
#include "server/photos/file_cache.hpp"
#include "server/util/files.hpp"
#include "server/util/ids.hpp"

namespace zelvora_server::photos {

namespace {

struct MovedAside {
  std::filesystem::path from, to;
};

constexpr const char* kAsidePrefix = ".zv-del-";
// A temporary file this old is no write in progress: what a crash left (an upload cut short, a copy
// never finished).
constexpr auto kStaleTemp = std::chrono::hours(1);

// Moves the three files of a content to hidden names beside them; a file that is not there (a copy
// never made) or cannot be moved is passed over, as its removal would be.
void move_aside(const Config& config, const Content& c, std::vector<MovedAside>& moved) {
  for (const auto& path : {config.orig_path(c.hash, c.ext), config.web_path(c.hash), config.thumb_path(c.hash)}) {
    std::filesystem::path aside = aside_path(path);
    if (::rename(path.c_str(), aside.c_str()) == 0) moved.push_back({path, aside});
  }
}

bool is_hash(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::filesystem::path aside_path(const std::filesystem::path& file) {
  return file.parent_path() / (kAsidePrefix + file.filename().native());
}

Result<StoreRecovery> recover_store(db::Pool& pool, const Config& config) {
  namespace fs = std::filesystem;
  std::vector<fs::path> folders{config.data_dir / "web", config.data_dir / "thumbs"};
  std::error_code ec;
  for (fs::directory_iterator it(config.data_dir / "originals", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind)) folders.push_back(it->path());
  }

  StoreRecovery done;
  const auto stale_before = fs::file_time_type::clock::now() - kStaleTemp;
  for (const fs::path& folder : folders) {
    std::vector<fs::path> aside, stale;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().native();
      if (name.starts_with(kAsidePrefix)) {
        aside.push_back(it->path());
      } else if (name.starts_with(util::kTempPrefix)) {
        std::error_code tec;
        const auto when = fs::last_write_time(it->path(), tec);
        if (!tec && when < stale_before) stale.push_back(it->path());
      }
    }
    for (const fs::path& p : stale)
      if (::unlink(p.c_str()) == 0) ++done.removed;
    for (const fs::path& p : aside) {
      // ".zv-del-" + hash + "." + extension
      const std::string name = p.filename().native().substr(std::string_view(kAsidePrefix).size());
      const std::string hash = name.substr(0, name.find('.'));
      if (!is_hash(hash)) continue;
      auto users = pool.with_conn([&](db::Conn& c) {
        return c.query_opt("SELECT 1 FROM photos WHERE orig_hash = ?1 LIMIT 1", {hash});
      });
      if (!users) return std::move(users).error();
      const fs::path final_path = p.parent_path() / name;
      std::error_code there;
      if (users->has_value() && !fs::exists(final_path, there)) {
        // The deletion did not commit: its photo is still there, and so must its file be.
        if (::rename(p.c_str(), final_path.c_str()) == 0) ++done.restored;
      } else if (::unlink(p.c_str()) == 0) {
        ++done.removed;
      }
    }
  }
  if (done.restored > 0 || done.removed > 0)
    zelvora::diag::emit(zelvora::diag::Level::Info, "zelvora_server::photos",
                        "store after an interruption: " + std::to_string(done.restored) +
                            " file(s) of photos whose deletion did not finish put back, " +
                            std::to_string(done.removed) + " leftover file(s) removed");
  return done;
}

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
