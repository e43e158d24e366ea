#include "server/core/config.hpp"

#include <locale.h>

#include <cstdlib>
#include <system_error>

#include "server/util/files.hpp"
#include "server/util/ids.hpp"
#include "server/util/text.hpp"

namespace zelvora_server {

namespace core {

namespace fs = std::filesystem;
using zelvora::Error;
using namespace util;

namespace {

constexpr size_t MIN_SECRET_BYTES = 32;

// Reads the whole file as text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the grammar that parse_float accepts; the conversion itself is left to strtof, which
// glibc rounds correctly, once the text is known to hold nothing strtof would read differently
// (white space, hexadecimal, "nan(...)").
bool is_decimal_float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  const std::string word = ascii_lower(rest);
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<float> parse_float(std::string_view text) {
  if (!is_decimal_float(text)) return std::nullopt;
  // The C locale fixes "." as the decimal point whatever the process locale says.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  std::string copy(text);
  char* end = nullptr;
  float v = strtof_l(copy.c_str(), &end, c_locale);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

Result<Config> Config::load(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return Error::io(ec.message());
  for (const char* sub : {"originals", "thumbs", "web", "models"}) {
    fs::create_directories(data_dir / sub, ec);
    if (ec) return Error::io(ec.message());
  }

  Config cfg;
  cfg.data_dir = data_dir;

  std::optional<std::string> stored = read_text(data_dir / "secret.key");
  std::string_view trimmed = stored ? trim_view(*stored) : std::string_view();
  if (stored && trimmed.size() >= MIN_SECRET_BYTES) {
    cfg.secret = std::string(trimmed);
  } else {
    cfg.secret = random_token();
    // Owner-only from its first byte, even when an older secret.key was not.
    if (auto st = write_file_atomic(data_dir / "secret.key", cfg.secret, 0600); !st) return std::move(st).error();
  }

  cfg.public_app_url = env_text("PUBLIC_APP_URL").value_or("http://localhost:5173");

  cfg.face_threshold = DEFAULT_FACE_THRESHOLD;
  if (auto t = env_text("FACE_THRESHOLD")) {
    if (auto f = parse_float(*t)) cfg.face_threshold = *f;
  }

  cfg.web_dist = env_text("WEB_DIST").value_or("web/dist");
  return cfg;
}

fs::path Config::orig_path(std::string_view hash, std::string_view ext) const {
  std::string name(hash);
  name += '.';
  name += ext;
  return data_dir / "originals" / std::string(hash.substr(0, 2)) / name;
}

fs::path Config::thumb_path(std::string_view hash) const {
  return data_dir / "thumbs" / (std::string(hash) + ".jpg");
}

fs::path Config::web_path(std::string_view hash) const {
  return data_dir / "web" / (std::string(hash) + ".jpg");
}

fs::path Config::db_path() const { return data_dir / "zelvora.db"; }

std::string default_hub() {
  return env_text("BRIMVALENT_HUB").value_or(std::string(BUILTIN_HUB));
}

}  // namespace core

}  // namespace zelvora_server
