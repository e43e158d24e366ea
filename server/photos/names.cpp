#include "server/photos/photos.hpp"
#include "server/util/text.hpp"

namespace zelvora_server::photos {

std::optional<NameFault> file_name_fault(std::string_view file_name) {
  if (file_name.find('\0') != std::string_view::npos) return NameFault::Nul;
  if (!util::is_valid_utf8(file_name)) return NameFault::NotUtf8;
  if (util::char_count(file_name) > kMaxFileNameChars) return NameFault::TooLong;
  return std::nullopt;
}

std::optional<std::string> normalize_ext(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);

  // Full Unicode lowercasing turns exactly one non-ASCII character into plain ASCII: KELVIN SIGN
  // (U+212A) becomes "k". Every other non-ASCII character stays non-ASCII when lowercased (U+0130
  // becomes "i" plus a combining dot; LONG S is already lowercase and stays itself), so a name
  // holding one can never lowercase to an accepted extension and is refused here. "k" is in none
  // of the accepted extensions, but it is mapped all the same so that this stays a faithful
  // lowercasing if the list ever grows.
  std::string lower;
  lower.reserve(ext.size());
  for (size_t i = 0; i < ext.size();) {
    char32_t c = util::decode_utf8(ext, i);
    if (c == 0x212A) {
      lower.push_back('k');
    } else if (c < 0x80) {
      lower.push_back(util::ascii_lower(char(c)));
    } else {
      return std::nullopt;
    }
  }
  if (lower == "jpg" || lower == "jpeg") return "jpg";
  if (lower == "png") return "png";
  if (lower == "webp") return "webp";
  return std::nullopt;
}

}  // namespace zelvora_server::photos
