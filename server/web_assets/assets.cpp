#include "server/web_assets/assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "server/util/files.hpp"

namespace zelvora_server::web_assets {

using zelvora::rt::Task;

std::optional<std::span<const uint8_t>> WebAssets::get(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto table = entries();
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const Entry& e, const std::string& k) { return std::string_view(e.path) < k; });
  if (it == table.end() || std::string_view(it->path) != key) return std::nullopt;
  return std::span<const uint8_t>(it->data, it->size);
}

std::string_view mime_for(std::string_view path) {
  size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},       {"svg", "image/svg+xml"},
      {"png", "image/png"},                     {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                   {"webp", "image/webp"},
      {"ico", "image/x-icon"},                  {"woff", "font/woff"},
      {"woff2", "font/woff2"},                  {"json", "application/json"},
      {"map", "application/json"},              {"txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, type] : table)
    if (e == ext) return type;
  return "application/octet-stream";
}

namespace {

// The open files of builds on disk, one descriptor per file shared by every answer that sends it:
// a slow client holds a reference, not a descriptor of its own, so connections cost only the
// descriptors that the connection cap counts. Looked up by path at every request; a file that is
// no longer the one held (another inode, size or modification time) is opened anew, and its old
// descriptor closes once the last answer that sends it has ended. At most one entry per file that
// the build on disk holds.
class DiskFiles {
 public:
  // The regular file at `p`, open, or nothing when it cannot be opened for any reason.
  std::optional<DiskFile> open(const std::filesystem::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      forget(p);
      return std::nullopt;
    }
    {
      std::lock_guard lk(m_);
      auto it = held_.find(p.native());
      if (it != held_.end() && it->second.same_as(st)) return it->second.file;
    }
    util::Fd fd = util::Fd::open(p, O_RDONLY | O_CLOEXEC);
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Held h{DiskFile{std::make_shared<const util::Fd>(std::move(fd)), uint64_t(st.st_size)}, st};
    std::lock_guard lk(m_);
    // A rebuilt front end leaves names that nothing asks for again (its hashed assets): their
    // files are let go whenever another is opened, so the table holds no more than the build.
    std::erase_if(held_, [](const auto& entry) {
      struct stat now;
      return ::stat(entry.first.c_str(), &now) != 0 || !entry.second.same_as(now);
    });
    held_.insert_or_assign(p.native(), h);
    return h.file;
  }

 private:
  struct Held {
    DiskFile file;
    struct stat st;
    bool same_as(const struct stat& o) const {
      return st.st_dev == o.st_dev && st.st_ino == o.st_ino && st.st_size == o.st_size &&
             st.st_mtim.tv_sec == o.st_mtim.tv_sec && st.st_mtim.tv_nsec == o.st_mtim.tv_nsec;
    }
  };
  void forget(const std::filesystem::path& p) {
    std::lock_guard lk(m_);
    held_.erase(p.native());
  }

  std::mutex m_;
  std::unordered_map<std::string, Held> held_;
};

DiskFiles& disk_files() {
  static DiskFiles files;
  return files;
}

}  // namespace

Task<std::optional<Asset>> load(const StatePtr& state, std::string rel) {
  // Named before the co_await: g++ 12 destroys a capturing temporary inside a co_await twice.
  auto job = [p = state->config.web_dist / rel] { return disk_files().open(p); };
  auto disk = co_await zelvora::rt::spawn_blocking(std::move(job));
  if (disk && *disk) co_return Asset(std::move(**disk));
  if (auto stored = WebAssets::get(rel)) co_return Asset(*stored);
  co_return std::nullopt;
}

bool plain_asset_path(std::string_view path) {
  if (path.empty() || path.find("..") != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == ".") return false;
    for (unsigned char c : part)
      if (c < 0x20 || c == 0x7f || c == '\\') return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace zelvora_server::web_assets
