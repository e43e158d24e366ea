// The web application stored inside the executable, and the reading of its files: from the build on
// disk or the stored copy. The handlers that serve it are in the HTTP layer (api/assets.cpp).
//
// WebAssets is a read-only table generated at build time from the front end's build folder
// (scripts/embed_web.py), sorted by path in byte order. A build on disk in Config.web_dist takes
// precedence file by file and is looked up at every request, so a developer can replace the front
// end without rebuilding the server.
//
// A file is served to many at once and never copied per request: a stored file is answered from
// the program's own bytes, which never move, and a file on disk from a descriptor that every answer
// sending it shares (sendfile from the page cache), so a client that reads slowly holds neither a
// copy, nor a buffer, nor a descriptor of its own.
//
// Thread-safety: everything here may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "server/core/state.hpp"
#include "server/util/files.hpp"

namespace zelvora_server::web_assets {

struct Entry {
  const char* path;  // relative to the build folder, "/" separators
  const unsigned char* data;
  size_t size;
  const char* sha256;  // hexadecimal, not used by the handlers
  int64_t modified;
  int64_t created;
};
// Generated at build time.
std::span<const Entry> entries();

struct WebAssets {
  // The stored file at `path` (backslashes read as slashes; exact, case-sensitive match).
  static std::optional<std::span<const uint8_t>> get(std::string_view path);
};

// Content type by the text after the last "." (case-sensitive).
std::string_view mime_for(std::string_view path);

// The command that builds the front end, named in the 404 text of serve_index and in the banner.
inline constexpr std::string_view kWebBuildCommand = "npm run build";
inline constexpr std::string_view kWebDevCommand = "npm run dev";

// A regular file of the build on disk, open (the descriptor shared with every other answer that
// sends the same file); `length` is its size when it was opened.
struct DiskFile {
  std::shared_ptr<const util::Fd> fd;
  uint64_t length = 0;
};
// A file of the web build: the stored bytes (valid for the whole run) or a file on disk.
using Asset = std::variant<std::span<const uint8_t>, DiskFile>;

// The file at `rel` (relative to the build folder): from the build on disk first (anything there
// that cannot be opened as a regular file counts as absent), then the stored copy; nothing when
// neither has it.
zelvora::rt::Task<std::optional<Asset>> load(const StatePtr& state, std::string rel);

// A name as the front end's build stores it: "/"-separated parts, none empty or "." or "..", with
// no control character (a NUL would cut the name short on its way to the file system) and no
// backslash. Anything else names no stored file.
bool plain_asset_path(std::string_view path);

}  // namespace zelvora_server::web_assets
