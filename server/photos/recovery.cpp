#include "server/photos/recovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "common/diag.hpp"
#include "server/photos/content.hpp"
#include "server/util/files.hpp"

namespace zelvora_server::photos {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "zelvora_server::photos";

// What an older server's deletions named the files they took out of the store: a trash folder
// (".zv-del-" and a tag of random letters and digits, without "." or "-") in a store folder, or,
// before that, the file beside its name (".zv-del-" and the name).
constexpr std::string_view kOldTrashPrefix = ".zv-del-";
constexpr size_t kOldTagChars = 12;

// Asked of each of the store's hundreds of thousands of names: a plain loop, not a search of the
// 16 digits for each character.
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
std::optional<Content> parse_stored(std::string_view name, Kind kind) {
  if (name.size() < 66 || name[64] != '.') return std::nullopt;
  const std::string_view hash = name.substr(0, 64), ext = name.substr(65);
  if (!is_hash(hash)) return std::nullopt;
  if (kind != Kind::Original) {
    if (ext != "jpg") return std::nullopt;
    return Content{std::string(hash), ""};  // a copy: the content's, whatever its original's extension
  }
  if (ext != "jpg" && ext != "png" && ext != "webp") return std::nullopt;
  return Content{std::string(hash), std::string(ext)};
}

fs::path stored_path(const Config& config, Kind kind, const Content& c) {
  switch (kind) {
    case Kind::Original: return config.orig_path(c.hash, c.ext);
    case Kind::Web: return config.web_path(c.hash);
    default: return config.thumb_path(c.hash);
  }
}

// Contents as 32 bytes of hash and a byte for the extension (0: none, a content's copies), in
// order: under 5 MB for 150,000 photos, and each of the store's 450,000 files is judged by a binary
// search.
class ContentSet {
 public:
  void add(std::string_view hash, std::string_view ext) {
    if (auto k = key(hash, ext)) keys_.push_back(*k);
  }
  void seal() {
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  }
  bool empty() const { return keys_.empty(); }
  // The content with this very extension.
  bool names(const Content& c) const {
    auto k = key(c.hash, c.ext);
    return k && std::binary_search(keys_.begin(), keys_.end(), *k);
  }
  // The content under any extension.
  bool holds(std::string_view hash) const {
    auto k = key(hash, "");
    if (!k) return false;
    auto at = std::lower_bound(keys_.begin(), keys_.end(), *k);
    return at != keys_.end() && std::equal(k->begin(), k->begin() + 32, at->begin());
  }

 private:
  using Key = std::array<uint8_t, 33>;
  static std::optional<Key> key(std::string_view hash, std::string_view ext) {
    if (!is_hash(hash)) return std::nullopt;
    auto digit = [](char c) { return uint8_t(c <= '9' ? c - '0' : c - 'a' + 10); };
    Key k;
    for (size_t i = 0; i < 32; ++i) k[i] = uint8_t(digit(hash[2 * i]) << 4 | digit(hash[2 * i + 1]));
    k[32] = ext.empty() ? 0 : ext == "jpg" ? 1 : ext == "png" ? 2 : ext == "webp" ? 3 : 4;
    return k;
  }
  std::vector<Key> keys_;
};

// Reads the contents of `sql` (hash, extension), one row at a time.
Result<ContentSet> read_contents(db::Pool& pool, const char* sql) {
  ContentSet set;
  auto read = pool.with_conn([&](db::Conn& c) {
    return c.each(sql, {}, [&](const db::Row& row) {
      const auto* hash = std::get_if<std::string>(&row.at(0));
      const auto* ext = std::get_if<std::string>(&row.at(1));
      if (hash && ext) set.add(*hash, *ext);
    });
  });
  if (!read) return std::move(read).error();
  set.seal();
  return set;
}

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

// One pass over the store's folders: what to remove, put back or set aside.
class Scan {
 public:
  // `named` and `freed`: judge the stored files (after a crash); `changed_before`: only temporaries
  // older than that are leftovers (after a clean stop).
  Scan(const Config& config, const ContentSet* named, const ContentSet* freed, std::optional<timespec> changed_before)
      : config_(config), named_(named), freed_(freed), changed_before_(changed_before) {
    const fs::path originals = config.data_dir / "originals";
    look_at(config.data_dir, std::nullopt);
    look_at(config.data_dir / "models", std::nullopt);
    for (const std::string& sub : look_at(originals, std::nullopt, true)) look_at(originals / sub, Kind::Original);
    look_at(config.data_dir / "web", Kind::Web);
    look_at(config.data_dir / "thumbs", Kind::Thumb);
  }

  struct Temp {
    fs::path path;
    bool dir;
  };
  struct Old {
    fs::path file, name;
    Content content;
  };
  std::vector<Temp> temps;
  std::vector<fs::path> old_folders;
  std::vector<Old> old;
  std::vector<fs::path> copies;     // of contents that no photo holds
  std::vector<fs::path> originals;  // that no photo names and no deletion freed

 private:
  // Looks at one folder's entries: temporaries everywhere, an older server's leftovers in a store
  // folder (`stored`), and, when judging, the stored files. Returns the subfolders of the
  // originals' folder when `subfolders`.
  std::vector<std::string> look_at(const fs::path& folder, std::optional<Kind> stored, bool subfolders = false) {
    std::vector<std::string> subs;
    const bool store = stored || subfolders;
    const Kind kind = stored.value_or(Kind::Original);
    each_entry(folder, [&](std::string_view name, const auto& is_dir) {
      if (name.starts_with(util::kTempPrefix)) {
        if (leftover(folder / name)) temps.push_back({folder / name, is_dir()});
      } else if (store && name.starts_with(kOldTrashPrefix)) {
        const std::string_view rest = name.substr(kOldTrashPrefix.size());
        if (stored) {
          if (auto c = parse_stored(rest, kind); c && !is_dir()) old.push_back({folder / name, folder / rest, *c});
        }
        if (rest.size() == kOldTagChars && rest.find_first_of(".-") == std::string_view::npos && is_dir())
          old_trash(folder / name, kind);
      } else if (name.starts_with('.')) {
        // Not the store's.
      } else if (subfolders) {
        if (is_dir()) subs.emplace_back(name);
      } else if (stored && named_) {
        auto c = parse_stored(name, kind);
        if (!c) return;
        if (kind != Kind::Original) {
          if (!named_->holds(c->hash)) copies.push_back(folder / name);
        } else if (!named_->names(*c) && !freed_->names(*c)) {
          originals.push_back(folder / name);
        }
      }
    });
    return subs;
  }

  void old_trash(const fs::path& folder, Kind kind) {
    old_folders.push_back(folder);
    each_entry(folder, [&](std::string_view name, const auto&) {
      if (auto c = parse_stored(name, kind)) old.push_back({folder / name, stored_path(config_, kind, *c), *c});
    });
  }

  bool leftover(const fs::path& temp) const {
    if (!changed_before_) return true;
    struct stat st {};
    return ::lstat(temp.c_str(), &st) == 0 && before(st.st_ctim, *changed_before_);
  }

  const Config& config_;
  const ContentSet* named_;
  const ContentSet* freed_;
  std::optional<timespec> changed_before_;
};

void remove_temporaries(const Scan& scan, Recovered& done) {
  for (const Scan::Temp& t : scan.temps) {
    std::error_code ec;
    const bool gone = t.dir ? (fs::remove_all(t.path, ec), !ec) : ::unlink(t.path.c_str()) == 0;
    if (gone) ++done.temporaries;
  }
}

// Moves `file` out of its name to `to` unless a file is there already.
bool move_unless_there(const fs::path& file, const fs::path& to) {
  return ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

off_t size_of(const fs::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 ? st.st_size : -1;
}

// An original moved out of the store into the set-aside folder, under its own name, or with a
// number when that name is taken. What cannot be moved (a full disk cannot make the folder) stays
// where it is, and is judged again at the next start after a crash.
bool set_aside(const Config& config, const fs::path& original) {
  const fs::path folder = config.data_dir / kSetAsideFolder;
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    zelvora::diag::emit(zelvora::diag::Level::Warning, kTarget,
                        "original " + original.string() + " of no photo stays: " + folder.string() + ": " +
                            std::strerror(errno));
    return false;
  }
  const std::string stem = original.stem().string(), ext = original.extension().string();
  for (int n = 1; n <= 100; ++n) {
    const fs::path to = folder / (n == 1 ? stem + ext : stem + "-" + std::to_string(n) + ext);
    if (move_unless_there(original, to)) return true;
    if (errno != EEXIST) break;
  }
  zelvora::diag::emit(zelvora::diag::Level::Warning, kTarget,
                      "original " + original.string() + " of no photo stays: " + std::strerror(errno));
  return false;
}

// An older server's deletion left these out of their names: they go on the list of freed files
// first, then back under their names, where the list's removal judges them as any freed file (a
// photo that still names one is a deletion that did not commit). A file whose name is taken again
// holds the same bytes (the name is the content's hash) and goes: a copy always, an original when
// the sizes agree; one that differs is set aside.
Status take_in_old_trash(db::Pool& pool, const Config& config, const Scan& scan, Recovered& done) {
  if (!scan.old.empty()) {
    auto noted = pool.with_transaction([&](db::Conn& c) -> Status {
      for (const Scan::Old& o : scan.old)
        if (auto n = c.exec("INSERT INTO store_removals(hash, ext) VALUES (?1, ?2)", {o.content.hash, o.content.ext}); !n)
          return std::move(n).error();
      return {};
    });
    if (!noted) return noted;
  }
  for (const Scan::Old& o : scan.old) {
    auto lock = lock_content(o.content.hash);
    if (move_unless_there(o.file, o.name)) {
      ++done.put_back;
    } else if (errno == EEXIST) {
      if (o.content.ext.empty() || size_of(o.file) == size_of(o.name)) ::unlink(o.file.c_str());
      else if (set_aside(config, o.file)) ++done.set_aside;
    }
  }
  for (const fs::path& folder : scan.old_folders) ::rmdir(folder.c_str());
  return {};
}

void report(const char* when, const Recovered& done) {
  if (done.temporaries + done.put_back + done.copies + done.set_aside == 0) return;
  zelvora::diag::emit(zelvora::diag::Level::Info, kTarget,
                      std::string("store ") + when + ": " + std::to_string(done.temporaries) +
                          " temporary file(s) removed, " + std::to_string(done.put_back) +
                          " file(s) of an older server's deletions put back for judging, " +
                          std::to_string(done.copies) + " copy(ies) of no photo removed, " +
                          std::to_string(done.set_aside) + " original(s) of no photo moved to " + kSetAsideFolder);
}

}  // namespace

Result<Recovered> recover_after_crash(db::Pool& pool, const Config& config) {
  auto named = read_contents(pool, "SELECT orig_hash, ext FROM photos ORDER BY orig_hash, ext");
  if (!named) return std::move(named).error();
  auto freed = read_contents(pool, "SELECT hash, ext FROM store_removals");
  if (!freed) return std::move(freed).error();
  // A database without any photo beside a store of files has lost its rows: nothing is judged.
  const bool judge = !named->empty();
  Scan scan(config, judge ? &*named : nullptr, &*freed, std::nullopt);

  Recovered done;
  remove_temporaries(scan, done);
  if (auto s = take_in_old_trash(pool, config, scan, done); !s) return std::move(s).error();
  for (const fs::path& copy : scan.copies)
    if (::unlink(copy.c_str()) == 0) ++done.copies;
  for (const fs::path& original : scan.originals)
    if (set_aside(config, original)) ++done.set_aside;
  report("after an interruption", done);
  return done;
}

Result<Recovered> recover_after_clean_stop(db::Pool& pool, const Config& config, timespec changed_before) {
  Scan scan(config, nullptr, nullptr, changed_before);
  Recovered done;
  remove_temporaries(scan, done);
  if (auto s = take_in_old_trash(pool, config, scan, done); !s) return std::move(s).error();
  report("after a clean stop", done);
  return done;
}

}  // namespace zelvora_server::photos
