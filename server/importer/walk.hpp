// Listing one folder without following links below it, for the scans and the folder watch.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zelvora_server::importer {

struct Entry {
  std::string name;
  bool is_dir = false;
  bool is_file = false;  // a regular file (links and other kinds are neither)
};

// The entries of one folder, sorted by name bytes; nothing when it cannot be read. The folder
// itself is opened without following a link unless `follow` is set. Blocking.
std::vector<Entry> list_folder(const std::filesystem::path& dir, bool follow);

}  // namespace zelvora_server::importer
