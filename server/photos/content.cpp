#include "server/photos/content.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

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

// The names a deletion gives what it takes out of the store: its trash folders (".zv-del-" and a
// tag of random letters and digits, which holds neither "." nor "-"), and, from older servers, a
// file set aside beside its stored name (".zv-del-" and that name).
constexpr std::string_view kTrashPrefix = ".zv-del-";
constexpr size_t kTagChars = 12;

// How many files (or contents' copies) of a trash one job of the blocking pool handles: a stop
// waits for at most that many unlinks, and the rest is left to the next start.
constexpr size_t kFilesAtOnce = 256;

// Held by every deletion for its transaction, and by the recovery while it decides about one file
// of a trash or one file set aside: a decision then never meets a deletion that is moving files
// out of the store or putting them back.
std::mutex& store_mutex() {
  static auto* m = new std::mutex();  // used until the process ends
  return *m;
}

// The trash folders of this process's deletions, from before each is made until it is removed (or
// its emptying stopped): the recovery leaves them to their deletions.
class LiveTrash {
 public:
  void add(const fs::path& folder) {
    std::lock_guard lk(m_);
    folders_.insert(folder.native());
  }
  void remove(const fs::path& folder) {
    std::lock_guard lk(m_);
    folders_.erase(folder.native());
  }
  bool contains(const fs::path& folder) const {
    std::lock_guard lk(m_);
    return folders_.contains(folder.native());
  }

 private:
  mutable std::mutex m_;
  std::set<std::string> folders_;
};
LiveTrash& live_trash() {
  static auto* live = new LiveTrash();  // used until the process ends
  return *live;
}

// Asked of each of the store's hundreds of thousands of names at a start after a crash: a plain
// loop, not a search of the 16 digits for each character.
bool is_hash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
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

fs::path stored_path(const Config& config, Kind kind, const StoredName& s) {
  switch (kind) {
    case Kind::Original: return config.orig_path(s.hash, s.ext);
    case Kind::Web: return config.web_path(s.hash);
    default: return config.thumb_path(s.hash);
  }
}

// One deletion's trash: the files it took out of their names, each in the trash folder of its store
// folder (made when the first file goes there), until they are unlinked or put back. Used by one
// thread at a time; every function blocks.
//
// A content's original is taken inside the deletion's transaction, after its users were counted
// under the write lock: an ingest of the same content inserts its row before or after that, and in
// the second case finds the original gone and places it again. Its copies are taken once the
// deletion has committed and answered (they serve no photo any more: a delivery asks for the photo
// first), each followed by a look at the content's users: a copy is taken away from its name before
// anyone is asked, so a copy written for a photo that comes afterwards is a new file, never one in
// this trash, and a copy taken from a photo that came before goes back. Both rules keep a stored
// file under its name whenever a photo holds its content, whatever else runs meanwhile.
class Trash {
 public:
  Trash() = default;
  ~Trash() { forget(); }
  Trash(const Trash&) = delete;
  Trash& operator=(const Trash&) = delete;

  // A content that no photo uses: its original goes into the trash now, its copies later
  // (take_copies). A file that is not there or cannot be moved is passed over, as its removal
  // would be. In the deletion's transaction, under the store mutex.
  void take_original(const Config& config, const Content& c) {
    freed_.push_back(c.hash);
    take(config.orig_path(c.hash, c.ext), config.data_dir / "originals");
  }

  // The transaction failed: the originals go back to their names (a file an ingest placed there
  // meanwhile holds the same bytes), and the folders go. Under the store mutex.
  void put_back() {
    for (auto m = moved_.rbegin(); m != moved_.rend(); ++m) ::rename(m->to.c_str(), m->from.c_str());
    moved_.clear();
    freed_.clear();
    remove_folders();
  }

  bool copies_taken() const { return copies_done_ == freed_.size(); }

  // Takes the copies of up to `n` more of the freed contents, then puts back those of a content
  // that a photo holds again (a failed look at the users puts them all back).
  void take_copies(db::Pool& pool, const Config& config, size_t n) {
    const size_t from = copies_done_, to = std::min(freed_.size(), from + n);
    const size_t first_moved = moved_.size();
    std::vector<size_t> moved_at;  // per content of the part: where its copies start in moved_
    for (size_t i = from; i < to; ++i) {
      moved_at.push_back(moved_.size());
      take(config.web_path(freed_[i]), config.data_dir / "web");
      take(config.thumb_path(freed_[i]), config.data_dir / "thumbs");
    }
    moved_at.push_back(moved_.size());
    copies_done_ = to;
    if (moved_.size() == first_moved) return;
    std::vector<bool> held(to - from, true);
    auto asked = pool.with_conn([&](db::Conn& c) -> zelvora::Status {
      for (size_t i = from; i < to; ++i) {
        if (moved_at[i - from] == moved_at[i - from + 1]) continue;
        auto users = c.query_opt("SELECT 1 FROM photos WHERE orig_hash = ?1 LIMIT 1", {freed_[i]});
        if (!users) return std::move(users).error();
        held[i - from] = users->has_value();
      }
      return {};
    });
    if (!asked)
      zelvora::diag::emit(zelvora::diag::Level::Warning, kTarget,
                          "copies of deleted contents kept: asking who holds them failed: " + asked.error().full());
    for (size_t i = from; i < to; ++i) {
      if (!held[i - from]) continue;
      for (size_t k = moved_at[i - from]; k < moved_at[i - from + 1]; ++k) {
        // A copy written meanwhile for the photo that holds the content stays; this one goes.
        Moved& m = moved_[k];
        if (::renameat2(AT_FDCWD, m.to.c_str(), AT_FDCWD, m.from.c_str(), RENAME_NOREPLACE) == 0) m.to.clear();
      }
    }
  }

  bool empty() const { return copies_taken() && unlinked_ == moved_.size(); }

  // Unlinks up to `n` of the files taken.
  void unlink_some(size_t n) {
    for (; n > 0 && unlinked_ < moved_.size(); --n, ++unlinked_)
      if (!moved_[unlinked_].to.empty()) ::unlink(moved_[unlinked_].to.c_str());
  }

  // Removes the trash folders (one that something else got into stays, for the recovery).
  void remove_folders() {
    for (const fs::path& folder : folders_) ::rmdir(folder.c_str());
    forget();
  }

 private:
  struct Moved {
    fs::path from, to;  // `to` empty: put back
  };

  void take(const fs::path& file, const fs::path& store) {
    // No folder is made for a file that is not there (the copies of a photo not processed yet).
    struct stat st {};
    if (!has_folder_in(store) && ::lstat(file.c_str(), &st) != 0) return;
    const fs::path* folder = folder_in(store);
    if (!folder) return;
    fs::path to = *folder / file.filename();
    if (::rename(file.c_str(), to.c_str()) == 0) moved_.push_back({file, std::move(to)});
  }

  bool has_folder_in(const fs::path& store) const {
    return std::any_of(folders_.begin(), folders_.end(), [&](const fs::path& f) { return f.parent_path() == store; });
  }

  // This deletion's trash folder inside `store`, made on first use under a tag that no folder there
  // has (registered as live before it exists); nothing when it cannot be made.
  const fs::path* folder_in(const fs::path& store) {
    for (const fs::path& f : folders_)
      if (f.parent_path() == store) return &f;
    int err = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
      fs::path folder = store / (std::string(kTrashPrefix) + util::random_suffix(kTagChars));
      live_trash().add(folder);
      if (::mkdir(folder.c_str(), 0755) == 0) {
        folders_.push_back(std::move(folder));
        return &folders_.back();
      }
      err = errno;
      live_trash().remove(folder);
      if (err != EEXIST) break;
    }
    zelvora::diag::emit(zelvora::diag::Level::Warning, kTarget,
                        "no trash folder in " + store.string() + ": " + std::strerror(err) + "; its files stay");
    return nullptr;
  }

  void forget() {
    for (const fs::path& f : folders_) live_trash().remove(f);
    folders_.clear();
  }

  std::vector<std::string> freed_;  // the hashes of the contents no photo uses
  size_t copies_done_ = 0;          // freed_[0, copies_done_) have had their copies taken
  std::vector<fs::path> folders_;
  std::vector<Moved> moved_;
  size_t unlinked_ = 0;  // moved_[0, unlinked_) are gone
};

// Rows deleted and the originals they alone held in a trash, or nothing changed. The trash comes
// back with the freed contents for the caller to finish, or with none and without folders.
Result<std::shared_ptr<Trash>> trash_unused(db::Pool& pool, const Config& config, const RowDeleter& delete_rows) {
  auto trash = std::make_shared<Trash>();
  std::lock_guard lk(store_mutex());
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
      if (*count == 0) trash->take_original(config, content);
    }
    return {};
  });
  // Deliveries must find the deleted photos gone at once, and must not send files moved away from
  // descriptors kept open.
  file_cache().drop_all();
  if (!done) {
    trash->put_back();
    return std::move(done).error();
  }
  if (trash->empty()) trash->remove_folders();
  return trash;
}

// Finishes a committed deletion: takes its contents' copies, then unlinks everything in its trash,
// a part at a time on the blocking pool. A stop leaves the unlinks to the next start's recovery, but
// not the copies: left under their names, they would be files of no photo that only a start after
// a crash looks for.
zelvora::rt::Task<void> empty_trash(StatePtr state, std::shared_ptr<Trash> trash) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  const auto stop = co_await boost::asio::this_coro::cancellation_state;
  while (!trash->copies_taken()) {
    auto some = [state, trash] { trash->take_copies(*state->pool, state->config, kFilesAtOnce); };
    (void)co_await zelvora::rt::spawn_blocking(std::move(some));
  }
  while (!trash->empty()) {
    auto some = [trash] { trash->unlink_some(kFilesAtOnce); };
    (void)co_await zelvora::rt::spawn_blocking(std::move(some));
    if (zelvora::rt::stop_requested(stop)) co_return;
  }
  auto folders = [trash] { trash->remove_folders(); };
  (void)co_await zelvora::rt::spawn_blocking(std::move(folders));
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
// so that each of the store's 450,000 files is judged by a binary search.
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
    return held;
  }

  bool empty() const { return sorted_.empty(); }

  bool holds(std::string_view hash) const {
    auto h = hash_bytes(hash);
    return h && std::binary_search(sorted_.begin(), sorted_.end(), *h);
  }

 private:
  std::vector<HashBytes> sorted_;
};

// What one pass over the store's folders found to look at.
struct Found {
  struct Temp {
    fs::path path;
    bool dir;
  };
  std::vector<Temp> temps;
  // Files set aside by an older server beside their stored names, with those names.
  std::vector<std::pair<fs::path, fs::path>> aside;
  std::vector<std::pair<fs::path, Kind>> trash;
  std::vector<fs::path> unused;  // copies
  std::vector<fs::path> unused_originals;
  // Originals of a held hash under more than one extension: the hash, the extensions.
  struct Twins {
    std::string hash;
    std::vector<std::string> exts;
  };
  std::vector<Twins> twins;
};

// Looks at one folder's entries: temporaries and trash folders everywhere, and in a folder of
// stored files (`stored`) the files set aside beside them and, with `held`, the stored files of
// contents that no photo holds. Returns the subfolders of an originals' folder.
std::vector<std::string> look_at(const Config& config, const fs::path& folder, std::optional<Kind> stored,
                                 bool subfolders, const HeldHashes* held, Found& found) {
  std::vector<std::string> subs;
  std::vector<std::pair<std::string, std::string>> held_originals;  // hash, extension
  each_entry(folder, [&](std::string_view name, const auto& is_dir) {
    if (name.starts_with(util::kTempPrefix)) {
      found.temps.push_back({folder / name, is_dir()});
    } else if (name.starts_with(kTrashPrefix)) {
      const std::string_view rest = name.substr(kTrashPrefix.size());
      if (stored && parse_stored(rest, *stored)) {
        if (!is_dir()) found.aside.emplace_back(folder / name, folder / rest);
      } else if (rest.size() == kTagChars && rest.find_first_of(".-") == std::string_view::npos && is_dir()) {
        // The trash folders are in the store's top folders.
        if (folder == config.data_dir / "originals") found.trash.emplace_back(folder / name, Kind::Original);
        else if (stored == Kind::Web) found.trash.emplace_back(folder / name, Kind::Web);
        else if (stored == Kind::Thumb) found.trash.emplace_back(folder / name, Kind::Thumb);
      }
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
  for (const auto& [folder, kind] : found.trash) {
    if (live_trash().contains(folder)) continue;  // its deletion empties it
    std::vector<std::string> names;
    each_entry(folder, [&](std::string_view name, const auto&) { names.emplace_back(name); });
    for (const std::string& name : names) {
      auto s = parse_stored(name, kind);
      if (!s) continue;
      if (auto r = settle(pool, folder / name, stored_path(config, kind, *s), s->hash, done); !r)
        return std::move(r).error();
    }
    ::rmdir(folder.c_str());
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

zelvora::rt::Task<zelvora::Status> delete_unused_content_async(StatePtr state, RowDeleter delete_rows) {
  auto job = [state, delete_rows = std::move(delete_rows)] {
    return trash_unused(*state->pool, state->config, delete_rows);
  };
  auto trash = co_await zelvora::rt::spawn_blocking(std::move(job));
  if (!trash) co_return std::move(trash).error();
  if (!(*trash)->empty()) state->tasks.spawn(empty_trash(state, std::move(*trash)));
  co_return zelvora::Status();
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
