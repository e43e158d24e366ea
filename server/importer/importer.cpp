#include "server/importer/importer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include "common/diag.hpp"
#include "server/events/events.hpp"
#include "server/importer/walk.hpp"
#include "server/importer/watch.hpp"
#include "server/importer/writers.hpp"
#include "server/photos/ingest.hpp"
#include "server/photos/photos.hpp"
#include "common/runtime/notify.hpp"
#include "server/util/error.hpp"
#include "server/util/files.hpp"
#include "server/util/text.hpp"

namespace zelvora_server::importer {

namespace fs = std::filesystem;
namespace diag = zelvora::diag;
using zelvora::Error;
using zelvora::Result;
using zelvora::Status;
using zelvora::rt::Task;

namespace {

constexpr const char* kTarget = "zelvora_server::importer";
// A file is imported only once it is complete, or it would be stored half-written and fail, and
// come back whole as a second photo. Closed after writing, or moved in, it is complete. Otherwise
// it must have gone unchanged (size, times) for WatchOptions::settle_time: a file found by a scan,
// whose writer the watch never saw, or one whose writer may be pausing between pieces (a card
// reader, a camera on a cable) ... and for the longer settle_time_while_open while the watch saw it
// written to but not closed: a writer that keeps its file open after the last byte is waited for,
// not one in the middle of a long write. A file that a writer is seen to hold open waits for its
// close, or for WatchOptions::held_open_quiet.

// One console line, written in one call so that lines of concurrent scans do not interleave.
void print_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool is_candidate_name(const std::string& name) {
  // The upload's type rule, for a name that has an extension at all (a file named "jpg" has none).
  return !name.empty() && name[0] != '.' && name.find('.') != std::string::npos && !photos::file_name_fault(name) &&
         photos::normalize_ext(name).has_value();
}

// What a file looked like: a write or any other change alters one of these.
struct FileLook {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;

  static FileLook of(const struct stat& st) {
    return FileLook{st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                    int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  }
  bool operator==(const FileLook&) const = default;
};

// Decides, scan after scan, which candidates are complete (see WatchOptions::settle_time). It remembers how each
// candidate looked and since when it has looked so; the file's change time tells that on the first
// look, unless it lies in the future (a clock set back), when the first look starts the count.
// It also remembers the content hash of a candidate taken in, for as long as the file looks the
// same, so that a rescan does not read a whole folder of photos again (a card of 3,000 photos is
// some 14 GB, every minute). Candidates that a scan no longer finds are forgotten.
class Settling {
 public:
  explicit Settling(const WatchOptions& options) : options_(options) {}

  void attach(const FolderWatch* watch) { watch_ = watch; }

  void begin_scan() {
    ++scan_;
    next_look_.reset();
  }

  // `fd` is the candidate opened for reading.
  bool complete(const fs::path& path, const struct stat& st, int fd) {
    using namespace std::chrono;
    const FileLook look = FileLook::of(st);
    const auto now = steady_clock::now();
    auto [it, fresh] = seen_.try_emplace(path.native());
    Seen& seen = it->second;
    if (fresh || !(seen.look == look)) {
      const int64_t wall_ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
      seen.look = look;
      seen.hash.clear();
      seen.since = now - nanoseconds(std::max<int64_t>(wall_ns - look.ctime_ns, 0));
      seen.held_wait = options_.held_open_recheck;
    }
    seen.scan = scan_;
    const auto writing = watch_ ? watch_->writing(path) : FolderWatch::Writing::Unknown;
    if (writing == FolderWatch::Writing::Closed) return true;
    const steady_clock::duration quiet = now - seen.since;
    // A writer that pauses longer than the settle time (or a slow start that finds a file begun
    // before it) would otherwise pass for finished; its close ends the wait through the watch. But
    // some programs never close what they wrote (an editor, a tethering tool that keeps its last
    // file open): a file that stays unchanged long enough is taken while held. The looks in between
    // only ask whether the writer has let go, which its close also tells, so they are spaced out
    // further each time rather than rescanning the folder every few seconds for as long as it holds.
    if (held_open_for_writing(fd)) {
      if (quiet >= options_.held_open_quiet) return true;
      look_again_in(std::min(seen.held_wait, options_.held_open_quiet - quiet));
      seen.held_wait = std::min(seen.held_wait * 2, options_.held_open_quiet);
      return false;
    }
    const steady_clock::duration need =
        writing == FolderWatch::Writing::Open ? options_.settle_time_while_open : options_.settle_time;
    if (quiet >= need) return true;
    look_again_in(need - quiet);
    return false;
  }

  // The content hash of a file taken in before that looks now as it did then (`st`), if any.
  std::optional<std::string> known_hash(const fs::path& path, const struct stat& st) const {
    auto it = seen_.find(path.native());
    if (it == seen_.end() || it->second.hash.empty() || !(it->second.look == FileLook::of(st))) return std::nullopt;
    return it->second.hash;
  }

  // Remembers the content hash of a file taken in, hashed when it looked as `st`.
  void remember(const fs::path& path, const struct stat& st, const std::string& hash) {
    auto it = seen_.find(path.native());
    if (it != seen_.end() && it->second.look == FileLook::of(st)) it->second.hash = hash;
  }

  // Forgets the files the scan did not find; returns how long until a file left waiting may be
  // complete, or nothing when none waits.
  std::optional<std::chrono::steady_clock::duration> end_scan() {
    std::erase_if(seen_, [this](const auto& kv) { return kv.second.scan != scan_; });
    return next_look_;
  }

 private:
  struct Seen {
    FileLook look;
    std::chrono::steady_clock::time_point since;
    uint64_t scan = 0;
    std::string hash;  // of the content taken in while it looked so; empty when none
    std::chrono::steady_clock::duration held_wait{};  // until the next look while a writer holds it
  };

  void look_again_in(std::chrono::steady_clock::duration wait) {
    if (!next_look_ || wait < *next_look_) next_look_ = wait;
  }

  const WatchOptions options_;
  const FolderWatch* watch_ = nullptr;
  std::unordered_map<std::string, Seen> seen_;
  uint64_t scan_ = 0;
  std::optional<std::chrono::steady_clock::duration> next_look_;
};

// What reading one candidate gave.
struct FileRead {
  enum Kind { Unreadable, Incomplete, TooLarge, Ok } kind = Unreadable;
  std::optional<photos::Incoming> file;  // Ok: the file, hashed and kept open
  uint64_t size = 0;                     // of a file too large: as far as it was seen
};

// Reads and hashes a candidate, when `settling` (if any) finds it complete. The size is checked
// before reading, so that a huge file is refused without being read, and again while reading, for
// a file that grows. A link or anything else that has replaced the file since the walk is
// unreadable; a file that changed while it was read is incomplete. The file stays open: the store
// copies it from there, and only when it lacks the content.
FileRead read_candidate(const fs::path& path, Settling* settling) {
  FileRead r;
  util::Fd fd = util::Fd::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return r;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return r;
  if (settling && !settling->complete(path, st, fd.get())) {
    r.kind = FileRead::Incomplete;
    return r;
  }
  if (uint64_t(st.st_size) > photos::kMaxPhotoBytes) {
    r.kind = FileRead::TooLarge;
    r.size = uint64_t(st.st_size);
    return r;
  }
  if (settling) {
    if (auto hash = settling->known_hash(path, st)) {
      r.file = photos::Incoming::known(std::move(fd), st, std::move(*hash));
      r.kind = FileRead::Ok;
      return r;
    }
  }
  auto file = photos::Incoming::found(std::move(fd), photos::kMaxPhotoBytes);
  // A file that grew past the limit while it was read has changed too.
  const bool changed = file ? !(FileLook::of(file->look()) == FileLook::of(st))
                            : file.error().kind() == zelvora::ErrorKind::TooLarge;
  if (settling && changed) {
    r.kind = FileRead::Incomplete;
    return r;
  }
  if (!file && file.error().kind() == zelvora::ErrorKind::TooLarge) {
    r.kind = FileRead::TooLarge;
    r.size = photos::kMaxPhotoBytes + 1;  // grew past the limit while it was read
    return r;
  }
  if (!file) return r;
  r.file = std::move(*file);
  r.kind = FileRead::Ok;
  return r;
}

void report_skip(const std::string& name, const Error& e) {
  diag::emit(diag::Level::Warning, kTarget, "skip " + name + ": " + util::describe(e));
}

// The folder's own name when the path ends in one that is valid UTF-8.
std::optional<std::string> folder_title(const fs::path& folder) {
  std::string s = folder.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

void start(StatePtr state, std::string event_id, fs::path folder, WatchOptions options) {
  auto& tasks = state->tasks;
  tasks.spawn(watch_folder(std::move(state), std::move(event_id), std::move(folder), options));
}

std::vector<fs::path> collect(const fs::path& folder) {
  std::vector<fs::path> out;
  // Depth-first with each folder's entries in byte order gives the component-by-component order
  // directly: everything below "a" comes before the sibling "a-b.jpg". An explicit stack keeps deep
  // trees off the call stack, and only one folder is open at a time.
  struct Item {
    fs::path path;
    bool is_dir;
  };
  std::vector<Item> stack;
  auto push_entries = [&](const fs::path& dir, bool follow) {
    auto entries = list_folder(dir, follow);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->is_dir) stack.push_back({dir / it->name, true});
      else if (it->is_file && is_candidate_name(it->name)) stack.push_back({dir / it->name, false});
    }
  };
  push_entries(folder, true);
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (item.is_dir) push_entries(item.path, false);
    else out.push_back(std::move(item.path));
  }
  return out;
}

namespace {

// Whether the event still exists; a failing query counts as yes (the scan goes on, and its inserts
// report the failure file by file).
Task<bool> event_exists(const StatePtr& state, const std::string& event_id) {
  std::vector<db::Value> params{event_id};
  auto row = co_await state->pool->query_opt("SELECT 1 FROM events WHERE id = ?1", std::move(params));
  co_return !row || row->has_value();
}

enum class ScanEnd { Done, EventGone, Stopped };

// Reads and ingests `files` one after another, counting the new photos into `imported`. With
// `settling`, a file that is not complete yet is left for a later scan. A folder whose event has
// been deleted is fed no more: nothing more is stored (an original stored just before its insert
// failed is removed again, unless another photo uses it). A task asked to stop stops before the
// next file: a file is taken in whole or not at all, and a later start's scan finds the rest.
Task<Result<ScanEnd>> take_in(const StatePtr& state, const std::string& event_id, const std::vector<fs::path>& files,
                              Settling* settling, size_t& imported) {
  const auto stop = co_await boost::asio::this_coro::cancellation_state;
  for (const fs::path& path : files) {
    if (zelvora::rt::stop_requested(stop)) co_return ScanEnd::Stopped;
    const std::string name = path.filename().native();

    auto read_job = [&path, settling] { return read_candidate(path, settling); };
    auto read = co_await zelvora::rt::spawn_blocking(std::move(read_job));
    if (!read || read->kind == FileRead::Unreadable || read->kind == FileRead::Incomplete) continue;
    if (read->kind == FileRead::TooLarge) {
      report_skip(name, photos::check_size(name, read->size).error());
      continue;
    }
    // Collected files have a photo extension, and an empty one is passed over silently: ingest
    // stores it as nothing.
    const struct stat look = read->file->look();
    const std::string hash = read->file->hash();
    auto ingested = co_await photos::ingest(state, event_id, name, std::move(*read->file));
    if (!ingested && ingested.error().kind() == zelvora::ErrorKind::NotFound) co_return ScanEnd::EventGone;
    if (!ingested) {
      report_skip(name, ingested.error());
      continue;
    }
    if (*ingested == photos::Ingested::Inserted) ++imported;
    if (settling) settling->remember(path, look, hash);
  }
  co_return ScanEnd::Done;
}

void say_gone(const fs::path& folder) {
  print_line("  \u2717 no longer importing from " + folder.string() + ": its event was deleted");
}

// One scan. `imported` comes in with the photos taken in since the last scan (during a burst of
// changes, see watch_folder) and is reported with the scan's own on one line.
Task<Result<ScanEnd>> scan(const StatePtr& state, const std::string& event_id, const fs::path& folder,
                           Settling* settling, size_t imported = 0) {
  if (!co_await event_exists(state, event_id)) {
    say_gone(folder);
    co_return ScanEnd::EventGone;
  }
  const std::vector<fs::path> files = collect(folder);
  if (settling) settling->begin_scan();
  auto taken = co_await take_in(state, event_id, files, settling, imported);
  if (taken && *taken == ScanEnd::EventGone) say_gone(folder);
  if (imported > 0) {
    print_line("  \u2191 imported " + std::to_string(imported) + "/" + std::to_string(std::max(imported, files.size())) +
               " file(s) from " + folder.string());
    state->wake.notify_one();
  }
  co_return taken;
}

// Of the files of a burst that the watch saw completed (added to `waiting`), the photo candidates
// that have not changed for the quiet period: a writer that closes a file and opens it again at
// once to add to it (metadata written last) is given the same time as the folder's rescans give
// it. The others keep waiting; files gone are dropped. Blocking.
std::vector<fs::path> quiet_candidates(FolderWatch& watch, std::vector<fs::path>& waiting,
                                      std::chrono::steady_clock::duration quiet_period) {
  for (fs::path& p : watch.take_finished())
    if (is_candidate_name(p.filename().native())) waiting.push_back(std::move(p));
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t quiet_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(quiet_period).count();
  std::vector<fs::path> ready, still;
  for (fs::path& p : waiting) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    const int64_t changed_ns = FileLook::of(st).ctime_ns;
    if (now_ns - changed_ns >= quiet_ns) ready.push_back(std::move(p));
    else still.push_back(std::move(p));
  }
  waiting = std::move(still);
  return ready;
}

}  // namespace

Task<Status> import_dir(StatePtr state, std::string event_id, fs::path folder) {
  auto r = co_await scan(state, event_id, folder, nullptr);
  if (!r) co_return std::move(r).error();
  co_return Status();
}

Task<void> watch_folder(StatePtr state, std::string event_id, fs::path folder, WatchOptions options) {
  // A stop is looked at between files and after each wait (which a stop ends early): the file
  // being taken in is finished first. The watch and its thread go with the task.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  const auto stop = co_await boost::asio::this_coro::cancellation_state;
  // The watch is set up before the first scan, so that a file arriving while that scan runs is
  // seen at once rather than at the next periodic rescan. The watch thread only turns
  // notifications into ticks; a tick given while this task is busy scanning is kept, so the change
  // it stands for is never missed.
  auto ticks = std::make_shared<zelvora::rt::Notify>();
  auto setup = [folder, ticks] { return FolderWatch::start(folder, [ticks] { ticks->notify_one(); }); };
  auto watch = co_await zelvora::rt::spawn_blocking(std::move(setup));
  std::unique_ptr<FolderWatch> keep;
  if (watch) keep = std::move(*watch);

  Settling settling(options);
  settling.attach(keep.get());
  if (auto r = co_await scan(state, event_id, folder, &settling); !r)
    diag::emit(diag::Level::Error, kTarget, "import scan failed: " + r.error().full());
  else if (*r != ScanEnd::Done)
    co_return;
  std::optional<std::chrono::steady_clock::duration> next_look = settling.end_scan();
  print_line("  \u25C9 watching folder " + folder.string() + " (new photos are ingested automatically)");
  if (!keep) {
    const Error& e = watch.error();
    diag::emit(diag::Level::Error, kTarget, "cannot watch " + folder.string() + ": " + e.full());
    co_return;
  }

  for (;;) {
    // A file left waiting to settle brings the next scan forward to when it may be complete.
    std::chrono::steady_clock::duration wait = options.rescan_interval;
    if (next_look) wait = std::min(wait, *next_look);
    co_await ticks->wait_for(wait);
    if (zelvora::rt::stop_requested(stop)) co_return;
    // While the burst goes on (a card being copied can keep the folder busy for minutes), the
    // files completed so far are taken in one by one, so the workers need not wait for its end.
    // The rescan after it still walks everything: it finds what the watch could not tell.
    size_t imported = 0;
    bool gone = false;
    std::vector<fs::path> waiting;
    while (!gone && co_await ticks->wait_for(options.quiet_period)) {
      auto pick = [&keep, &waiting, quiet = options.quiet_period] { return quiet_candidates(*keep, waiting, quiet); };
      auto files = co_await zelvora::rt::spawn_blocking(std::move(pick));
      if (!files || files->empty()) continue;
      // In the order of a scan, not the order they were finished in: the first in path order
      // names a photo stored twice, and the rows' times rise in that order. Paths compare
      // component by component, each by its bytes, as `collect` orders them.
      std::sort(files->begin(), files->end());
      auto taken = co_await take_in(state, event_id, *files, &settling, imported);
      gone = taken && *taken == ScanEnd::EventGone;
      if (taken && *taken == ScanEnd::Stopped) co_return;
    }
    if (gone) {
      say_gone(folder);
      co_return;
    }
    if (zelvora::rt::stop_requested(stop)) co_return;
    keep->take_finished();  // the rescan covers them, and those still waiting
    diag::emit(diag::Level::Debug, kTarget, "rescan " + folder.string());
    if (auto r = co_await scan(state, event_id, folder, &settling, imported); !r)
      diag::emit(diag::Level::Error, kTarget, "import rescan failed: " + r.error().full());
    else if (*r != ScanEnd::Done)
      co_return;
    next_look = settling.end_scan();
  }
}

Task<Result<std::string>> resolve_import_event(StatePtr state, fs::path folder, std::optional<std::string> selector) {
  if (selector) {
    // The id first, then the slug; only an event that is not there sends the search on. A failing
    // lookup is that failure, never "not found".
    auto by_id = co_await events::load_event(state, *selector);
    if (by_id) co_return by_id->id;
    if (by_id.error().kind() != zelvora::ErrorKind::NotFound) co_return std::move(by_id).error();
    auto by_slug = co_await events::load_event_by_slug(state, util::ascii_lower(*selector));
    if (by_slug) co_return by_slug->id;
    if (by_slug.error().kind() != zelvora::ErrorKind::NotFound) co_return std::move(by_slug).error();
    co_return Error("ไม่พบงาน '" + *selector + "' — สร้างก่อนที่หน้า /admin หรือตั้งชื่อใหม่ด้วย --event <id หรือ slug>");
  }

  const std::string title = folder_title(folder).value_or("งานแต่งของฉัน");
  events::NewEvent event = events::NewEvent::for_folder(title);
  auto created = co_await events::create_event(state, std::move(event));
  if (!created) co_return std::move(created).error();
  print_line("  \u2713 สร้างงานใหม่จากโฟลเดอร์: " + title + " \u2192 slug: " + created->slug);
  co_return created->id;
}

Task<Status> add_import_folder(StatePtr state, fs::path path, std::optional<std::string> selector) {
  auto check = [&path]() -> std::pair<fs::path, bool> {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) resolved = path;
    return {resolved, fs::is_directory(resolved, ec)};
  };
  auto checked = co_await zelvora::rt::spawn_blocking(std::move(check));
  if (!checked) co_return std::move(checked).error();
  fs::path folder = std::move(checked->first);
  if (!checked->second) co_return Error(folder.string() + " ไม่ใช่โฟลเดอร์");

  auto event_id = co_await resolve_import_event(state, folder, selector);
  if (!event_id) co_return std::move(event_id).error();
  start(state, std::move(*event_id), std::move(folder));
  co_return Status();
}

}  // namespace zelvora_server::importer
