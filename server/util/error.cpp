/*
 * Renders an error as one diagnostic string: the name of its kind, then its full text as a quoted
 * JSON string in parentheses.
 */
#include "server/util/error.hpp"

#include <nlohmann/json.hpp>

namespace zelvora_server::util {

namespace {

const char* kind_name(ErrorKind kind) {
  // With no default label, the compiler can warn when a new kind lacks a name; the final return
  // covers values outside the list.
  switch (kind) {
    case ErrorKind::Other: return "Other";
    case ErrorKind::Database: return "Database";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Join: return "Join";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::Invalid: return "Invalid";
    case ErrorKind::TooLarge: return "TooLarge";
    case ErrorKind::Unauthorized: return "Unauthorized";
    case ErrorKind::Forbidden: return "Forbidden";
    case ErrorKind::Conflict: return "Conflict";
    case ErrorKind::Unavailable: return "Unavailable";
    case ErrorKind::Busy: return "Busy";
    case ErrorKind::Crowded: return "Crowded";
    case ErrorKind::Limited: return "Limited";
    case ErrorKind::UnsupportedType: return "UnsupportedType";
    case ErrorKind::Unprocessable: return "Unprocessable";
  }
  return "Other";
}

}  // namespace

// JSON escaping keeps quotes and line breaks in a message from blurring where it ends: the text
// a"b under Io gives Io("a\"b").
std::string describe(const Error& e) {
  // Invalid UTF-8 in a message (a file name) is replaced rather than failing the dump.
  return std::string(kind_name(e.kind())) + "(" +
         nlohmann::json(e.full()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

}  // namespace zelvora_server::util
