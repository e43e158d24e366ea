// The server configuration: the data folder and its layout, the server secret and the settings read
// from the environment.
//
// Config::load prepares the data folder (creating `originals`, `thumbs`, `web` and `models`), reads
// or makes the secret in `secret.key`, and reads PUBLIC_APP_URL, FACE_THRESHOLD and WEB_DIST;
// unset, non-UTF-8 or unparsable values fall back to their defaults without a word. Its errors are
// of kind Io and carry the system's own text.
//
// Thread-safety: a Config is immutable after load and may be read from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zelvora_server {

namespace core {

using zelvora::Result;

struct Config {
  std::filesystem::path data_dir;  // as given to load, not made absolute
  std::filesystem::path web_dist;  // WEB_DIST, default "web/dist"
  std::string public_app_url;      // PUBLIC_APP_URL, default "http://localhost:5173"
  std::string secret;              // from secret.key
  float face_threshold = 0.35f;    // FACE_THRESHOLD, default 0.35

  static Result<Config> load(const std::filesystem::path& data_dir);

  // data_dir/originals/<first two characters of hash>/<hash>.<ext>
  std::filesystem::path orig_path(std::string_view hash, std::string_view ext) const;
  // data_dir/thumbs/<hash>.jpg
  std::filesystem::path thumb_path(std::string_view hash) const;
  // data_dir/web/<hash>.jpg
  std::filesystem::path web_path(std::string_view hash) const;
  // data_dir/zelvora.db
  std::filesystem::path db_path() const;
};

inline constexpr float DEFAULT_FACE_THRESHOLD = 0.35f;

// A decimal floating-point number filling the whole text: an optional sign, then digits with an
// optional decimal point (at least one digit) and an optional exponent, or one of the words inf,
// infinity and nan in any letter case. Rounded correctly to the nearest float; out-of-range values
// become infinity or zero. No white space is allowed anywhere.
std::optional<float> parse_float(std::string_view text);

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The hub address: BRIMVALENT_HUB when set and valid UTF-8 (as it is, even empty), else the
// built-in address of the hub service.
std::string default_hub();
inline constexpr std::string_view BUILTIN_HUB = "wss://hub.brimvalent.app";

// The version the start banner and /api/meta show.
inline constexpr const char* VERSION = "0.1.0";

}  // namespace core

using core::Config;
using core::default_hub;
using core::VERSION;

}  // namespace zelvora_server
