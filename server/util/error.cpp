#include "server/util/error.hpp"

#include <nlohmann/json.hpp>

#include "common/diag.hpp"

namespace zelvora_server::util {

namespace {

std::string named(const char* name, const std::string& message) {
  return std::string(name) + "(" + nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ")";
}

}  // namespace

std::string describe(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::NotFound:
      return named("NotFound", e.message());
    case ErrorKind::Invalid:
    case ErrorKind::TooLarge:
      return named("BadRequest", e.message());
    case ErrorKind::Unauthorized:
      return named("Unauthorized", e.message());
    case ErrorKind::Forbidden:
      return named("Forbidden", e.message());
    case ErrorKind::Conflict:
      return named("Conflict", e.message());
    case ErrorKind::Unavailable:
      return named("ServiceUnavailable", e.message());
    case ErrorKind::Busy:
      zelvora::diag::emit(zelvora::diag::Level::Warning, "zelvora_server::error", "database busy: " + e.full());
      return named("ServiceUnavailable", kBusyMessage);
    case ErrorKind::Database:
      zelvora::diag::emit(zelvora::diag::Level::Error, "zelvora_server::error", "database error: " + e.innermost());
      return named("Internal", "database error");
    case ErrorKind::Io:
      return named("Internal", "io error: " + e.innermost());
    default:
      return named("Internal", e.full());
  }
}

}  // namespace zelvora_server::util
