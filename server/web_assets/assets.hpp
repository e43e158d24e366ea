// The web application stored inside the executable, and the reading of its files: from the build on
// disk or the stored copy. The handlers that serve it are in the HTTP layer (api/assets.cpp).
//
// WebAssets is a read-only table generated at build time from the front end's build folder
// (scripts/embed_web.py), sorted by path in byte order. A build on disk in Config.web_dist takes
// precedence file by file and is read at every request, so a developer can replace the front end
// without rebuilding the server.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/core/state.hpp"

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

// The file at `rel` (relative to the build folder): from the build on disk first, then the stored
// copy; nothing when neither has it.
zelvora::rt::Task<std::optional<std::string>> load(const StatePtr& state, std::string rel);

// A name as the front end's build stores it: "/"-separated parts, none empty or "." or "..", with
// no control character (a NUL would cut the name short on its way to the file system) and no
// backslash. Anything else names no stored file.
bool plain_asset_path(std::string_view path);

}  // namespace zelvora_server::web_assets
