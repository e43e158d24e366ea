#include "server/importer/watch.hpp"

#include "server/importer/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/util/files.hpp"

namespace zelvora_server::importer {

namespace fs = std::filesystem;

namespace {

// Changes only: IN_ACCESS, IN_OPEN and IN_CLOSE_NOWRITE are left out because the scans read every
// file, and a read must not count as a change.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// The subfolders of `dir` (links and other entries left out); nothing when it cannot be read.
// `dir` itself is followed when it is a link only if `follow` is set.
std::vector<fs::path> subfolders(const fs::path& dir, bool follow) {
  std::vector<fs::path> out;
  for (const auto& e : list_folder(dir, follow))
    if (e.is_dir) out.push_back(dir / e.name);
  return out;
}

}  // namespace

struct FolderWatch::Impl {
  fs::path root;
  std::function<void()> on_change;
  util::Fd ifd;
  util::Fd stop_fd;
  std::thread thread;

  // Watch descriptor -> folder path. Written by the constructor, then by the thread only; the mutex
  // covers watched_count() from other threads.
  mutable std::mutex m;
  std::unordered_map<int, fs::path> paths;
  // File path -> open for writing (true) or closed after writing (false). Written by the thread,
  // read by the scans; under the same mutex.
  std::unordered_map<std::string, bool> files;
  // Files completed since the caller last took them, and the same as a set; bounded, the scans
  // cover what does not fit.
  std::vector<fs::path> finished;
  std::unordered_set<std::string> finished_set;
  static constexpr size_t kMaxFinished = 65536;

  // Records what a notification tells about the writing of the file `name` in folder `wd`.
  void note_file(int wd, const char* name, uint32_t mask) {
    std::lock_guard lk(m);
    auto it = paths.find(wd);
    if (it == paths.end()) return;
    std::string file = (it->second / name).native();
    if (mask & (IN_DELETE | IN_MOVED_FROM)) files.erase(file);
    else if (mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
      files[file] = false;
      if (finished.size() < kMaxFinished && finished_set.insert(file).second) finished.emplace_back(file);
    }
    else if (mask & (IN_CREATE | IN_MODIFY)) files[file] = true;
  }
  void forget_files() {
    std::lock_guard lk(m);
    files.clear();
    finished.clear();
    finished_set.clear();
  }

  ~Impl() {
    if (thread.joinable()) {
      uint64_t one = 1;
      ssize_t n = ::write(stop_fd.get(), &one, sizeof one);
      (void)n;
      thread.join();
    }
  }

  int add_one(const fs::path& dir, bool follow) {
    uint32_t mask = kMask | IN_ONLYDIR | (follow ? 0 : IN_DONT_FOLLOW);
    int wd = ::inotify_add_watch(ifd.get(), dir.c_str(), mask);
    if (wd >= 0) {
      std::lock_guard lk(m);
      paths[wd] = dir;
    }
    return wd;
  }

  // Watches `dir` and everything below it, collecting the descriptors into `seen` when given.
  void add_tree(const fs::path& dir, bool follow_top, std::unordered_set<int>* seen) {
    std::vector<std::pair<fs::path, bool>> todo{{dir, follow_top}};
    while (!todo.empty()) {
      auto [p, follow] = std::move(todo.back());
      todo.pop_back();
      int wd = add_one(p, follow);
      if (wd < 0) continue;
      if (seen) seen->insert(wd);
      for (auto& sub : subfolders(p, follow)) todo.emplace_back(std::move(sub), false);
    }
  }

  // After folders moved (or notifications were lost) the recorded paths may be stale: walk the tree
  // again, refreshing each folder's path, and drop the watches of folders no longer below the root.
  void resync() {
    std::unordered_set<int> seen;
    add_tree(root, true, &seen);
    std::vector<int> gone;
    {
      std::lock_guard lk(m);
      for (auto& [wd, p] : paths)
        if (!seen.count(wd)) gone.push_back(wd);
    }
    for (int wd : gone) {
      ::inotify_rm_watch(ifd.get(), wd);
      std::lock_guard lk(m);
      paths.erase(wd);
    }
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{ifd.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) {
        if (fds[0].revents) return;  // the descriptor itself failed
        continue;
      }
      ssize_t n = ::read(ifd.get(), buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      bool need_resync = false;
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += ssize_t(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          need_resync = true;
        } else if (ev->mask & IN_IGNORED) {
          // The folder was removed (or moved off the file system): its watch is gone.
          std::lock_guard lk(m);
          paths.erase(ev->wd);
        } else if ((ev->mask & IN_ISDIR) && (ev->mask & IN_MOVED_FROM)) {
          need_resync = true;
        } else if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len > 0) {
          fs::path parent;
          {
            std::lock_guard lk(m);
            auto it = paths.find(ev->wd);
            if (it != paths.end()) parent = it->second;
          }
          if (!parent.empty()) add_tree(parent / ev->name, false, nullptr);
          if (ev->mask & IN_MOVED_TO) need_resync = true;
        } else if ((ev->mask & IN_MOVE_SELF) && ev->wd >= 0) {
          need_resync = true;
        } else if (!(ev->mask & IN_ISDIR) && ev->len > 0) {
          note_file(ev->wd, ev->name, ev->mask);
        }
        if (!(ev->mask & IN_IGNORED)) on_change();
      }
      if (need_resync) {
        // Lost notifications or moved folders: what was known of files' writing may be stale.
        forget_files();
        resync();
      }
    }
  }
};

FolderWatch::FolderWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderWatch::~FolderWatch() = default;

size_t FolderWatch::watched_count() const {
  std::lock_guard lk(impl_->m);
  return impl_->paths.size();
}

FolderWatch::Writing FolderWatch::writing(const fs::path& file) const {
  std::lock_guard lk(impl_->m);
  auto it = impl_->files.find(file.native());
  if (it == impl_->files.end()) return Writing::Unknown;
  return it->second ? Writing::Open : Writing::Closed;
}

std::vector<fs::path> FolderWatch::take_finished() {
  std::lock_guard lk(impl_->m);
  impl_->finished_set.clear();
  return std::exchange(impl_->finished, {});
}

zelvora::Result<std::unique_ptr<FolderWatch>> FolderWatch::start(const fs::path& root, std::function<void()> on_change) {
  auto impl = std::make_unique<Impl>();
  impl->root = root;
  impl->on_change = std::move(on_change);
  impl->ifd = util::Fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!impl->ifd) return zelvora::Error::io(std::strerror(errno));
  impl->stop_fd = util::Fd(::eventfd(0, EFD_CLOEXEC));
  if (!impl->stop_fd) return zelvora::Error::io(std::strerror(errno));
  // The root decides success; what lies below is best effort.
  if (impl->add_one(root, true) < 0) return zelvora::Error::io(std::strerror(errno));
  for (auto& sub : subfolders(root, true)) impl->add_tree(sub, false, nullptr);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(impl)));
}

}  // namespace zelvora_server::importer
