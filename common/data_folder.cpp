/*
 * Builds the default folder paths by appending fixed names to a home folder; home() only fetches
 * $HOME, and home_from() decides whether that value counts or "." replaces it.
 */
#include "common/data_folder.hpp"

#include <cstdlib>

#include "common/text.hpp"

namespace zelvora::data_folder {

namespace fs = std::filesystem;

fs::path home(Home rule) { return home_from(std::getenv("HOME"), rule); }

fs::path home_from(const char* value, Home rule) {
  if (!value) return fs::path(".");
  const bool taken = rule == Home::NonEmpty ? *value != '\0' : text::is_valid_utf8(value);
  return taken ? fs::path(value) : fs::path(".");
}

fs::path data(const fs::path& home) { return home / ".brimvalent"; }

fs::path inbox(const fs::path& home) { return home / "Pictures" / "Brimvalent-Inbox"; }

}  // namespace zelvora::data_folder
