#include "server/photos/content.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string_view>

#include "common/diag.hpp"
#include "server/photos/file_cache.hpp"
#include "server/util/files.hpp"
#include "server/util/ids.hpp"

namespace zelvora_server::photos {

namespace {

struct MovedAside {
  std::filesystem::path from, to;
};

constexpr const char* kAsidePrefix = ".zv-del-";

// Held by every deletion from its transaction to the last unlink (or the putting back), and by the
// recovery while it handles one file moved aside: a recovery that runs while the server serves
// then never takes a live deletion's file for a leftover.
std::mutex& store_mutex() {
  static auto* m = new std::mutex();  // used until the process ends
  return *m;
}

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

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The hidden names of one folder that the recovery looks at (everything else of a folder of
// hundreds of thousands of stored files is passed over on its first character), and its
// subfolders when asked for.
struct Listing {
  std::vector<std::string> aside, temps, folders;
};
Listing list_folder(const std::filesystem::path& folder, bool subfolders) {
  Listing out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (name.starts_with(kAsidePrefix)) {
      out.aside.emplace_back(name);
    } else if (name.starts_with(util::kTempPrefix)) {
      out.temps.emplace_back(name);
    } else if (subfolders) {
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) out.folders.emplace_back(name);
    }
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::filesystem::path aside_path(const std::filesystem::path& file) {
  return file.parent_path() / (kAsidePrefix + file.filename().native());
}

Result<StoreRecovery> recover_store(db::Pool& pool, const Config& config, std::optional<timespec> changed_before) {
  namespace fs = std::filesystem;
  // Every folder where a temporary file can be: the data folder itself (secret, note), the
  // originals' folder (uploads and imports on their way in) and its subfolders, and the copies'
  // folders. Files are set aside only beside stored files: in the last two kinds.
  const fs::path originals = config.data_dir / "originals";
  std::vector<std::pair<fs::path, Listing>> folders;
  folders.emplace_back(config.data_dir, list_folder(config.data_dir, false));
  folders.emplace_back(originals, list_folder(originals, true));
  for (auto& [folder, found] : folders) found.aside.clear();
  for (const std::string& sub : std::vector<std::string>(folders.back().second.folders))
    folders.emplace_back(originals / sub, list_folder(originals / sub, false));
  for (const char* copies : {"web", "thumbs"})
    folders.emplace_back(config.data_dir / copies, list_folder(config.data_dir / copies, false));

  StoreRecovery done;
  for (const auto& [folder, found] : folders) {
    for (const std::string& name : found.temps) {
      const fs::path p = folder / name;
      if (changed_before) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !before(st.st_ctim, *changed_before)) continue;
      }
      if (::unlink(p.c_str()) == 0) ++done.removed;
    }
    for (const std::string& aside_name : found.aside) {
      // ".zv-del-" + hash + "." + extension
      const std::string name = aside_name.substr(std::string_view(kAsidePrefix).size());
      const std::string hash = name.substr(0, name.find('.'));
      if (!is_hash(hash)) continue;
      const fs::path p = folder / aside_name;
      std::lock_guard lk(store_mutex());
      // No deletion runs now: a file still moved aside is a leftover (a deletion that was under
      // way when it was listed has put its files back or removed them meanwhile).
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
      auto users = pool.with_conn([&](db::Conn& c) {
        return c.query_opt("SELECT 1 FROM photos WHERE orig_hash = ?1 LIMIT 1", {hash});
      });
      if (!users) return std::move(users).error();
      const fs::path final_path = folder / name;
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
  std::lock_guard lk(store_mutex());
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
  co_return co_await zelvora::rt::spawn_blocking(std::move(job));
}

zelvora::rt::Task<zelvora::Status> remove_if_unused(StatePtr state, Content content) {
  // A named std::function, not a lambda converted inside the co_await: g++ 12 destroys such a
  // temporary twice.
  RowDeleter nothing_deleted = [content](db::Conn&) -> Result<std::vector<Content>> {
    return std::vector<Content>{content};
  };
  co_return co_await delete_unused_content_async(std::move(state), std::move(nothing_deleted));
}

zelvora::rt::Task<Status> delete_photo(StatePtr state, std::string photo_id, Content content) {
  RowDeleter remove_row = [id = std::move(photo_id), content = std::move(content)](db::Conn& c) -> Result<std::vector<Content>> {
    if (auto d = c.exec("DELETE FROM photos WHERE id = ?1", {id}); !d) return std::move(d).error();
    return std::vector<Content>{content};
  };
  return delete_unused_content_async(std::move(state), std::move(remove_row));
}

}  // namespace zelvora_server::photos
