#include "server/api/error.hpp"

#include <nlohmann/json.hpp>

#include "common/diag.hpp"

namespace zelvora_server::api {

AppError AppError::internal(Error cause) {
  AppError e(Kind::Internal, cause.full());
  e.cause_ = std::move(cause);
  return e;
}

AppError AppError::busy() {
  AppError e(Kind::ServiceUnavailable, kBusyMessage);
  e.retry_after_ = kBusyRetryAfter;
  return e;
}

AppError AppError::from(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::NotFound:
      return not_found(e.message());
    case ErrorKind::Invalid:
    case ErrorKind::TooLarge:
      return bad_request(e.message());
    case ErrorKind::Unauthorized:
      return unauthorized(e.message());
    case ErrorKind::Forbidden:
      return forbidden(e.message());
    case ErrorKind::Conflict:
      return conflict(e.message());
    case ErrorKind::Unavailable:
      return unavailable(e.message());
    case ErrorKind::Busy:
      zelvora::diag::emit(zelvora::diag::Level::Warning, "zelvora_server::error", "database busy: " + e.full());
      return busy();
    case ErrorKind::Database:
      zelvora::diag::emit(zelvora::diag::Level::Error, "zelvora_server::error", "database error: " + e.innermost());
      return internal(Error("database error", ErrorKind::Database));
    case ErrorKind::Io:
      return internal(Error("io error: " + e.innermost(), ErrorKind::Io));
    default:
      return internal(e);
  }
}

int AppError::status() const {
  switch (kind_) {
    case Kind::BadRequest: return 400;
    case Kind::Unauthorized: return 401;
    case Kind::Forbidden: return 403;
    case Kind::NotFound: return 404;
    case Kind::Conflict: return 409;
    case Kind::ServiceUnavailable: return 503;
    case Kind::Internal: return 500;
  }
  return 500;
}

const std::string& AppError::reply_message() const {
  static const std::string internal_text = "internal server error";
  return kind_ == Kind::Internal ? internal_text : message_;
}

std::string http_body(const AppError& e) {
  if (e.kind() == AppError::Kind::Internal) {
    zelvora::diag::emit(zelvora::diag::Level::Error, "zelvora_server::error", "internal error: " + e.cause().full());
  }
  nlohmann::json j = nlohmann::json::object();
  j["error"] = e.reply_message();
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<http::Response> error_reply(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const AppError& a) {
    auto res = http::Response::json_text(http_body(a), boost::beast::http::status(a.status()));
    if (auto wait = a.retry_after()) res.headers.set(boost::beast::http::field::retry_after, std::to_string(wait->count()));
    return res;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace zelvora_server::api
