// FolderWatch: a recursive change watch on one folder, on Linux inotify.
//
// inotify watches one folder at a time, so the watch adds every subfolder below the root, and each
// subfolder that appears later (created or moved in, with whatever it already holds). Symbolic
// links below the root are not followed; the root itself may be a link. Every notification about a
// change — creation, writing, closing after writing, renaming, removal, metadata — calls
// `on_change` once; mere reading does not, so a scan that reads every file does not trigger the
// next one. A lost-notification overflow also counts as a change. Subfolders that cannot be watched
// (permissions, the system's watch limit) are left out quietly: the caller's periodic rescans cover
// them.
//
// The watch also keeps what it has seen of each file's writing: a file created or written to is
// open until it is closed after writing or moved in whole. The scans use this to leave a file
// alone while its writer is still at work. Lost notifications and moved folders forget it all.
// Files that become complete (closed after writing, moved in) are also kept in a list that the
// watch task takes while a burst of changes goes on, so that a long copy is taken in file by file
// instead of only after its end.
//
// Thread-safety: the notifications are read by a thread of the watch's own, which calls
// `on_change` and nothing else of the caller; `on_change` must be safe to call from that thread.
// Destroying the watch stops the thread and waits for it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "common/result.hpp"

namespace zelvora_server::importer {

class FolderWatch {
 public:
  // Fails (kind Io, the system's text) when the root itself cannot be watched.
  static zelvora::Result<std::unique_ptr<FolderWatch>> start(const std::filesystem::path& root,
                                                             std::function<void()> on_change);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Folders currently watched (the root included).
  size_t watched_count() const;

  // What the watch has seen of the writing of a file below the root, by the path the scans use
  // (the root joined with the names below it): nothing, written to and not closed yet, or closed
  // after writing (or moved in) with nothing written since.
  enum class Writing { Unknown, Open, Closed };
  Writing writing(const std::filesystem::path& file) const;

  // The files closed after writing or moved in since the last call, each once, in the order they
  // became complete; the list is emptied. Files the watch lost track of are missing (the scans
  // find them); one written to again since may be open by now (the caller checks).
  std::vector<std::filesystem::path> take_finished();

  struct Impl;

 private:
  explicit FolderWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvora_server::importer
