// The folder importer: turns the photo files of an import folder into `photos` rows of one event,
// and decides which event a folder feeds.
//
// Each import folder has one watch task (`start`): one scan at once, then a rescan 200 ms after
// the last of a burst of changes, and at the latest about a minute after the previous scan. While a
// burst goes on, the files the watch sees completed are taken in as they complete, so that a long
// copy (a whole card) is processed while it is still being copied. A scan walks the whole folder
// again and offers every candidate to the store: the content hash and the unique (event, hash)
// index make it idempotent, and a photo deleted while its file stays comes back. The watch task
// remembers the hash of each file it took in for as long as the file keeps its size and times, so
// its rescans read only files that are new or changed. Problems with single files are reported as
// warning-level diagnostics and skipped; they never fail a scan.
//
// The watch task's scans take a file only once it is complete: closed by its writer after writing
// (or moved in), or unchanged for a short settle time (a minute while another program still holds
// it open for writing). A file still being written is left for a later scan, which comes as soon
// as the file may have settled, so a slow copy becomes one photo, not a failed half and a whole.
//
// Thread-safety: every function may be called from any task; scans of different folders run
// concurrently and share nothing but the database and the original store.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "server/core/state.hpp"
#include "common/runtime/runtime.hpp"

namespace zelvora_server::importer {

// Timing of a watch task; the defaults are the product's, tests shorten them.
struct WatchOptions {
  // The rescan after a burst of changes comes once no change has come for this long; during the
  // burst, a file the watch saw completed is taken in once it has gone unchanged this long.
  std::chrono::steady_clock::duration quiet_period = std::chrono::milliseconds(200);
  // The latest rescan after the previous one, changes or not.
  std::chrono::steady_clock::duration rescan_interval = std::chrono::seconds(60);
  // A file that the watch has not seen closed after writing (nor moved in) is complete once it has
  // gone unchanged (size, times) this long ...
  std::chrono::steady_clock::duration settle_time = std::chrono::seconds(2);
  // ... and this long when the watch saw it written to but not closed yet.
  std::chrono::steady_clock::duration settle_time_while_open = std::chrono::seconds(10);
  // A file that another program keeps open for writing is taken once it has gone unchanged (size
  // and times) this long: a writer that never closes its file must not keep it out for good.
  std::chrono::steady_clock::duration held_open_quiet = std::chrono::minutes(1);
  // Meanwhile the folder is scanned again for it after this long, and then after twice as long as
  // the time before, as long as the file stays unchanged.
  std::chrono::steady_clock::duration held_open_recheck = std::chrono::seconds(2);
};

// Spawns `watch_folder` in the state's task group and returns at once. The task runs until the
// group is cancelled (or the folder cannot be watched, or its event is deleted).
void start(StatePtr state, std::string event_id, std::filesystem::path folder, WatchOptions options = {});

// The candidate files below `folder`, at any depth, in path order compared component by component
// (each component by its bytes): regular files (links are not followed below the folder) whose
// name is valid UTF-8, does not begin with "." and ends in .jpg, .jpeg, .png or .webp in any
// letter case. Entries that cannot be read are left out. Never fails.
std::vector<std::filesystem::path> collect(const std::filesystem::path& folder);

// One scan of `folder` into the event, taking every candidate as it is now (the watch task's own
// scans also wait for files to settle). Always succeeds: per-file problems are reported and skipped.
zelvora::rt::Task<zelvora::Status> import_dir(StatePtr state, std::string event_id, std::filesystem::path folder);

// The watch task: scan, announce, watch, rescan until its task is cancelled (see TaskGroup), which
// it looks at between files and while it waits. Ends also when the folder cannot be watched (or
// its event is deleted). Each rescan is a debug-level diagnostic "rescan <folder>".
zelvora::rt::Task<void> watch_folder(StatePtr state, std::string event_id, std::filesystem::path folder,
                                     WatchOptions options = {});

// The event a folder feeds: with a selector, the event whose id is the selector or else whose slug
// is the selector in lower case (not changed); without one, a new event titled after the folder.
zelvora::rt::Task<zelvora::Result<std::string>> resolve_import_event(StatePtr state, std::filesystem::path folder,
                                                                     std::optional<std::string> selector);

// Starts importing a folder into the server whose state is given: into the selected event, or into
// a new one. The error text is meant for the user.
zelvora::rt::Task<zelvora::Status> add_import_folder(StatePtr state, std::filesystem::path path,
                                                     std::optional<std::string> selector);

}  // namespace zelvora_server::importer
