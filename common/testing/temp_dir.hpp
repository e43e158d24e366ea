// A fresh, empty folder under the system's temporary folder (or under `base`), removed with
// everything in it when the object goes away. Each instance gets its own name, so tests may run in
// parallel. Test code only: built as zv_test_temp_dir, never into zv_common.
#pragma once

#include <filesystem>

namespace zelvora_test {

class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

}  // namespace zelvora_test
