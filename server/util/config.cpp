#include "server/util/config.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "server/util/ids.hpp"
#include "server/util/text.hpp"

namespace zelvora_server {

namespace util {

namespace fs = std::filesystem;
using zelvora::Error;

namespace {

constexpr size_t MIN_SECRET_BYTES = 32;

Error io_error(int err) { return Error::io(std::strerror(err)); }

// Reads the whole file as text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(buf).str();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Writes the secret under a temporary name and renames it into place, so that the file is never
// seen half-written and is owner-only from its first byte even when an older secret.key was not.
zelvora::Status write_secret(const fs::path& dir, std::string_view secret) {
  fs::path final_path = dir / "secret.key";
  fs::path tmp = dir / ("secret.key.tmp-" + random_suffix(10));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(errno);
  // The creation mode is filtered by the umask; owner read-write is what must hold regardless.
  if (::fchmod(fd, 0600) != 0 || !write_all(fd, secret) || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return io_error(err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return io_error(err);
  }
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return io_error(err);
  }
  return {};
}

bool ieq_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the grammar that parse_float accepts; the conversion itself is left to strtof, which
// glibc rounds correctly, once the text is known to hold nothing strtof would read differently
// (white space, hexadecimal, "nan(...)").
bool is_decimal_float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  if (ieq_ascii(rest, "inf") || ieq_ascii(rest, "infinity") || ieq_ascii(rest, "nan")) return true;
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
    if (auto st = write_secret(data_dir, cfg.secret); !st) return std::move(st).error();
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

}  // namespace util

}  // namespace zelvora_server
