/*
 * Builds the start banner as one string and leaves the printing to the caller. The fixed lines
 * (version, URLs, data folder) come first, then up to three warnings, each added only when its own
 * condition holds. The web build is looked up on disk here, while the open-file limit and the
 * set-aside count arrive as finished results.
 */
#include "server/app/banner.hpp"

#include <sys/stat.h>

#include "server/photos/recovery.hpp"
#include "server/web_assets/assets.hpp"

namespace zelvora_server::app {

std::string start_banner(const Config& config, const std::filesystem::path& data_dir, uint16_t port,
                         const zelvora::rt::OpenFiles& files, size_t set_aside) {
  std::string p = std::to_string(port);
  std::string rule;
  // The line character takes three bytes in UTF-8, so it is appended as a string 44 times; the
  // fill constructor of std::string repeats a single char only.
  for (int i = 0; i < 44; ++i) rule += "\u2500";
  std::string out = "\n";
  out += "  \u25C9 Brimvalent server v" + std::string(VERSION) + "\n";
  out += "  " + rule + "\n";
  out += "  API      http://localhost:" + p + "/api/health\n";
  out += "  Admin UI http://localhost:" + p + "/admin\n";
  out += "  Data     " + data_dir.string() + "\n";
  struct stat st;
  if (::stat(config.web_dist.c_str(), &st) != 0) {
    out += "  \u26A0 frontend build not found at " + config.web_dist.string() + " \u2014 run `" +
           std::string(web_assets::kWebBuildCommand) + "` in web/ (dev mode: `" + std::string(web_assets::kWebDevCommand) + "`)\n";
  }
  if (files.low()) {
    out += "  \u26A0 open-file limit " + std::to_string(files.limit) + ": at most " +
           std::to_string(files.max_connections) + " connections at once (raise the hard limit, `ulimit -Hn`)\n";
  }
  if (set_aside > 0) {
    out += "  \u26A0 " + std::to_string(set_aside) + " original(s) that no photo names were moved to " +
           (data_dir / photos::kSetAsideFolder).string() + "\n";
  }
  out += "\n";
  return out;
}

}  // namespace zelvora_server::app
