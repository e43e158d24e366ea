#include "server/photos/content.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>

#include "common/diag.hpp"
#include "server/photos/file_cache.hpp"
#include "server/util/files.hpp"
#include "server/util/ids.hpp"

namespace zelvora_server::photos {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "zelvora_server::photos";

struct MovedAside {
  fs::path from, to;
};

// What a deletion that commits gives the files it removes meanwhile: ".zv-del-" and the file's
// name, beside it.
constexpr std::string_view kAsidePrefix = ".zv-del-";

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
    fs::path aside = aside_path(path);
    if (::rename(path.c_str(), aside.c_str()) == 0) moved.push_back({path, aside});
  }
}

bool is_hash(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The folders of the store that hold stored files.
enum class Kind { Original, Web, Thumb };

// A stored file's name, "<hash>.<extension>": an original's extension is one of those the upload
// and the importer store, a copy's is "jpg". Any other name is not the store's and is left alone.
struct StoredName {
  std::string_view hash, ext;
};
std::optional<StoredName> parse_stored(std::string_view name, Kind kind) {
  if (name.size() < 66 || name[64] != '.') return std::nullopt;
  StoredName s{name.substr(0, 64), name.substr(65)};
  if (!is_hash(s.hash)) return std::nullopt;
  const bool known = kind == Kind::Original ? (s.ext == "jpg" || s.ext == "png" || s.ext == "webp") : s.ext == "jpg";
  if (!known) return std::nullopt;
  return s;
}

// ---- recovery ----

// Reads a folder once, handing `fn` each name but "." and ".." with a way to learn whether it is a
// folder (from the listing where the file system tells, else by a look at the entry: asked only
// for the few names that need it, never for each of a folder of stored files).
template <class F>
void each_entry(const fs::path& folder, F&& fn) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    auto is_dir = [&] {
      if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
      struct stat st {};
      return ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    };
    fn(name, is_dir);
  }
  ::closedir(dir);
}

using HashBytes = std::array<uint8_t, 32>;

std::optional<HashBytes> hash_bytes(std::string_view hex) {
  if (!is_hash(hex)) return std::nullopt;
  auto digit = [](char c) { return uint8_t(c <= '9' ? c - '0' : c - 'a' + 10); };
  HashBytes out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
  return out;
}

// Every content hash that a photo holds: 32 bytes each (under 5 MB for 150,000 photos), in order,
// with where each first two bytes begin, so that a look-up touches a few of them (the hashes are
// spread evenly) rather than searching the whole list for each of the store's 450,000 files.
class HeldHashes {
 public:
  // Read from the index on the hash alone, one row at a time.
  static Result<HeldHashes> read(db::Pool& pool) {
    HeldHashes held;
    auto read = pool.with_conn([&](db::Conn& c) {
      return c.each("SELECT orig_hash FROM photos ORDER BY orig_hash", {}, [&](const db::Row& row) {
        const auto* text = std::get_if<std::string>(&row.at(0));
        if (!text) return;
        if (auto h = hash_bytes(*text)) held.sorted_.push_back(*h);
      });
    });
    if (!read) return std::move(read).error();
    // In order already, from the index; the sort only makes that a fact here.
    std::sort(held.sorted_.begin(), held.sorted_.end());
    held.sorted_.erase(std::unique(held.sorted_.begin(), held.sorted_.end()), held.sorted_.end());
    held.starts_.assign(kBuckets + 1, 0);
    for (const HashBytes& h : held.sorted_) ++held.starts_[bucket(h) + 1];
    for (size_t b = 0; b < kBuckets; ++b) held.starts_[b + 1] += held.starts_[b];
    return held;
  }

  bool empty() const { return sorted_.empty(); }

  bool holds(std::string_view hash) const {
    auto h = hash_bytes(hash);
    if (!h) return false;
    const size_t b = bucket(*h);
    return std::binary_search(sorted_.begin() + starts_[b], sorted_.begin() + starts_[b + 1], *h);
  }

 private:
  static constexpr size_t kBuckets = 1 << 16;
  static size_t bucket(const HashBytes& h) { return size_t(h[0]) << 8 | h[1]; }

  std::vector<HashBytes> sorted_;
  std::vector<uint32_t> starts_;  // sorted_[starts_[b], starts_[b + 1]) begin with bucket b
};

// What one pass over the store's folders found to look at.
struct Found {
  struct Temp {
    fs::path path;
    bool dir;
  };
  std::vector<Temp> temps;
  // Files set aside beside their stored names, with those names.
  std::vector<std::pair<fs::path, fs::path>> aside;
  std::vector<fs::path> unused;  // copies
  std::vector<fs::path> unused_originals;
  // Originals of a held hash under more than one extension: the hash, the extensions.
  struct Twins {
    std::string hash;
    std::vector<std::string> exts;
  };
  std::vector<Twins> twins;
};

// Looks at one folder's entries: temporaries everywhere, and in a folder of stored files
// (`stored`) the files set aside beside them and, with `held`, the stored files of
// contents that no photo holds. Returns the subfolders of an originals' folder.
std::vector<std::string> look_at(const Config& config, const fs::path& folder, std::optional<Kind> stored,
                                 bool subfolders, const HeldHashes* held, Found& found) {
  std::vector<std::string> subs;
  std::vector<std::pair<std::string, std::string>> held_originals;  // hash, extension
  each_entry(folder, [&](std::string_view name, const auto& is_dir) {
    if (name.starts_with(util::kTempPrefix)) {
      found.temps.push_back({folder / name, is_dir()});
    } else if (name.starts_with(kAsidePrefix)) {
      const std::string_view rest = name.substr(kAsidePrefix.size());
      if (stored && parse_stored(rest, *stored) && !is_dir()) found.aside.emplace_back(folder / name, folder / rest);
    } else if (name.starts_with('.')) {
      // Not the store's.
    } else if (subfolders) {
      if (is_dir()) subs.emplace_back(name);
    } else if (stored && held) {
      auto s = parse_stored(name, *stored);
      if (!s) return;
      if (!held->holds(s->hash))
        (*stored == Kind::Original ? found.unused_originals : found.unused).push_back(folder / name);
      else if (*stored == Kind::Original)
        held_originals.emplace_back(s->hash, s->ext);
    }
  });
  std::sort(held_originals.begin(), held_originals.end());
  for (size_t i = 0; i < held_originals.size();) {
    size_t j = i + 1;
    while (j < held_originals.size() && held_originals[j].first == held_originals[i].first) ++j;
    if (j - i > 1) {
      Found::Twins t{held_originals[i].first, {}};
      for (size_t k = i; k < j; ++k) t.exts.push_back(held_originals[k].second);
      found.twins.push_back(std::move(t));
    }
    i = j;
  }
  return subs;
}

// Puts a file of a deletion that did not finish back under `final_path` when a photo still holds
// its content and the name is free, else removes it. Decided under the store mutex.
Status settle(db::Pool& pool, const fs::path& file, const fs::path& final_path, std::string_view hash,
              StoreRecovery& done) {
  std::lock_guard lk(store_mutex());
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return {};
  auto users = pool.with_conn([&](db::Conn& c) {
    return c.query_opt("SELECT 1 FROM photos WHERE orig_hash = ?1 LIMIT 1", {std::string(hash)});
  });
  if (!users) return std::move(users).error();
  std::error_code there;
  if (users->has_value() && !fs::exists(final_path, there)) {
    // The deletion did not commit: its photo is still there, and so must its file be.
    if (::rename(file.c_str(), final_path.c_str()) == 0) ++done.restored;
  } else if (::unlink(file.c_str()) == 0) {
    ++done.removed;
  }
  return {};
}

}  // namespace

std::filesystem::path aside_path(const std::filesystem::path& file) {
  return file.parent_path() / (std::string(kAsidePrefix) + file.filename().native());
}

Result<StoreRecovery> recover_store(db::Pool& pool, const Config& config, std::optional<timespec> changed_before,
                                    std::optional<timespec> originals_since) {
  // At start, nothing else writes to the store: its stored files can be judged against the photos.
  // A database without any photo beside a store of files has lost its rows: nothing is judged.
  std::optional<HeldHashes> held;
  if (!changed_before) {
    auto read = HeldHashes::read(pool);
    if (!read) return std::move(read).error();
    if (!read->empty()) held = std::move(*read);
  }
  const HeldHashes* judge = held ? &*held : nullptr;
  // An original is the one file of its content that cannot be made again: only one that the
  // server which did not stop placed there can be its leftover.
  auto placed_lately = [&](const fs::path& original) {
    struct stat st {};
    return originals_since && ::lstat(original.c_str(), &st) == 0 && !before(st.st_ctim, *originals_since);
  };

  Found found;
  const fs::path originals = config.data_dir / "originals";
  look_at(config, config.data_dir, std::nullopt, false, nullptr, found);
  look_at(config, config.data_dir / "models", std::nullopt, false, nullptr, found);
  for (const std::string& sub : look_at(config, originals, std::nullopt, true, nullptr, found))
    look_at(config, originals / sub, Kind::Original, false, judge, found);
  look_at(config, config.data_dir / "web", Kind::Web, false, judge, found);
  look_at(config, config.data_dir / "thumbs", Kind::Thumb, false, judge, found);

  StoreRecovery done;
  for (const Found::Temp& t : found.temps) {
    if (changed_before) {
      struct stat st {};
      if (::lstat(t.path.c_str(), &st) != 0 || !before(st.st_ctim, *changed_before)) continue;
    }
    bool gone;
    if (t.dir) {
      std::error_code ec;
      fs::remove_all(t.path, ec);
      gone = !ec;
    } else {
      gone = ::unlink(t.path.c_str()) == 0;
    }
    if (gone) ++done.removed;
  }
  for (const auto& [file, final_path] : found.aside) {
    const std::string hash = final_path.filename().string().substr(0, 64);
    if (auto s = settle(pool, file, final_path, hash, done); !s) return std::move(s).error();
  }
  for (const fs::path& file : found.unused)
    if (::unlink(file.c_str()) == 0) ++done.unused;
  for (const fs::path& file : found.unused_originals)
    if (placed_lately(file) && ::unlink(file.c_str()) == 0) ++done.unused;
  for (const Found::Twins& t : found.twins) {
    auto rows = pool.with_conn([&](db::Conn& c) { return c.query("SELECT ext FROM photos WHERE orig_hash = ?1", {t.hash}); });
    if (!rows) return std::move(rows).error();
    std::set<std::string> named;
    for (const db::Row& row : *rows)
      if (auto ext = row.text(0)) named.insert(std::move(*ext));
    // The original a photo names is there: a file of the same bytes under another extension is
    // one that no photo names.
    if (!std::any_of(t.exts.begin(), t.exts.end(), [&](const std::string& e) { return named.contains(e); })) continue;
    for (const std::string& ext : t.exts) {
      const fs::path original = config.orig_path(t.hash, ext);
      if (!named.contains(ext) && placed_lately(original) && ::unlink(original.c_str()) == 0) ++done.unused;
    }
  }
  if (done.restored > 0 || done.removed > 0 || done.unused > 0)
    zelvora::diag::emit(zelvora::diag::Level::Info, kTarget,
                        "store after an interruption: " + std::to_string(done.restored) +
                            " file(s) of photos whose deletion did not finish put back, " +
                            std::to_string(done.removed) + " leftover file(s) removed, " +
                            std::to_string(done.unused) + " stored file(s) of contents no photo holds removed");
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
        zelvora::diag::emit(zelvora::diag::Level::Warning, kTarget,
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
