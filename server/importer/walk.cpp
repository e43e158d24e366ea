/*
 * Reads a single directory level into entries classified without following links, then sorts them
 * because readdir gives no fixed order.
 */
#include "server/importer/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "server/util/files.hpp"

namespace zelvora_server::importer {

namespace fs = std::filesystem;

std::vector<Entry> list_folder(const fs::path& dir, bool follow) {
  std::vector<Entry> out;
  // With O_NOFOLLOW the open fails if the last path component is a link, so the result is empty.
  util::Fd fd = util::Fd::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (!fd) return out;
  DIR* d = ::fdopendir(fd.get());
  if (!d) return out;
  fd.release();  // the stream owns it now
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    Entry en{e->d_name};
    unsigned char type = e->d_type;
    // Some file systems do not report d_type. DT_LNK here stands for every other kind; like a
    // failed fstatat, it leaves both flags false.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    en.is_dir = type == DT_DIR;
    en.is_file = type == DT_REG;
    out.push_back(std::move(en));
  }
  ::closedir(d);
  // std::string compares as unsigned bytes.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace zelvora_server::importer
