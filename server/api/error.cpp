/*
 * Turns the errors that end a handler into HTTP replies. A general Error enters through
 * AppError::from, which picks the reply's kind and message and emits the database events at once.
 * When the exception has escaped the handler, error_reply rethrows it and builds status, body and
 * Retry-After, with http_body emitting the full cause of internal errors. Both stages consult the
 * same table through answer_for, so a kind's row decides its status, its wait and whether its
 * message stays hidden.
 */
#include "server/api/error.hpp"

#include <nlohmann/json.hpp>

#include "common/diag.hpp"

namespace zelvora_server::api {

namespace {

using std::chrono::seconds;

// The table of error.hpp, row by row.
struct Row {
  ErrorKind kind;
  Answer answer;
};
constexpr Row kTable[] = {
    {ErrorKind::Invalid, {400, seconds(0), false}},
    {ErrorKind::Unauthorized, {401, seconds(0), false}},
    {ErrorKind::Forbidden, {403, seconds(0), false}},
    {ErrorKind::NotFound, {404, seconds(0), false}},
    {ErrorKind::Conflict, {409, seconds(0), false}},
    {ErrorKind::TooLarge, {413, seconds(0), false}},
    {ErrorKind::UnsupportedType, {415, seconds(0), false}},
    {ErrorKind::Unprocessable, {422, seconds(0), false}},
    {ErrorKind::Limited, {429, seconds(1), false}},
    {ErrorKind::Unavailable, {503, kUnavailableRetryAfter, false}},
    {ErrorKind::Busy, {503, kBusyRetryAfter, false}},
    {ErrorKind::Crowded, {503, seconds(1), false}},
    {ErrorKind::Database, {500, seconds(0), true}},
    {ErrorKind::Io, {500, seconds(0), true}},
    {ErrorKind::Join, {500, seconds(0), true}},
    {ErrorKind::Other, {500, seconds(0), true}},
};

}  // namespace

Answer answer_for(ErrorKind kind) {
  for (const Row& row : kTable)
    if (row.kind == kind) return row.answer;
  // A kind without a row gets Answer's defaults, 500 and internal, so its message is hidden from
  // the client rather than shown.
  return Answer{};
}

AppError AppError::internal(Error cause) {
  // The text is taken from cause before the next line moves it away; swapping the two would read a
  // moved-from error.
  AppError e(ErrorKind::Other, cause.full());
  e.cause_ = std::move(cause);
  return e;
}

AppError AppError::busy() { return AppError(ErrorKind::Busy, kBusyMessage); }

AppError AppError::from(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::Busy:
      zelvora::diag::emit(zelvora::diag::Level::Warning, "zelvora_server::error", "database busy: " + e.full());
      return busy();
    case ErrorKind::Database:
      zelvora::diag::emit(zelvora::diag::Level::Error, "zelvora_server::error", "database error: " + e.innermost());
      // A new Error with fixed text replaces e, so the later "internal error" event does not
      // repeat the detail just emitted.
      return internal(Error("database error", ErrorKind::Database));
    case ErrorKind::Io:
      return internal(Error("io error: " + e.innermost(), ErrorKind::Io));
    default:
      break;
  }
  if (answer_for(e.kind()).internal) return internal(e);
  AppError out(e.kind(), e.message());
  // The error's own wait travels along and wins over the row's: a Limited error naming 30 seconds
  // answers 30, one naming 0 answers the row's 1.
  out.retry_after_ = e.retry_after();
  return out;
}

const std::string& AppError::reply_message() const {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string internal_text = "internal server error";
  return answer_for(kind_).internal ? internal_text : message_;
}

std::optional<std::chrono::seconds> AppError::retry_after() const {
  const Answer a = answer_for(kind_);
  // The row decides first: a wait carried by a Conflict error is dropped, since that row has 0.
  if (a.retry_after.count() == 0) return std::nullopt;
  return retry_after_.count() > 0 ? retry_after_ : a.retry_after;
}

std::string http_body(const AppError& e) {
  if (answer_for(e.kind()).internal) {
    zelvora::diag::emit(zelvora::diag::Level::Error, "zelvora_server::error", "internal error: " + e.cause().full());
  }
  nlohmann::json j = nlohmann::json::object();
  j["error"] = e.reply_message();
  // By default dump throws on invalid UTF-8; with replace, a message holding broken bytes still
  // yields a body.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<http::Response> error_reply(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const AppError& a) {
    auto res = http::Response::json_text(http_body(a), boost::beast::http::status(a.status()));
    if (auto wait = a.retry_after()) res.headers.set(boost::beast::http::field::retry_after, std::to_string(wait->count()));
    return res;
  } catch (const http::Rejection& r) {
    const Answer a = answer_for(r.kind);
    auto res = http::Response::text(boost::beast::http::status(a.status), r.text);
    if (a.retry_after.count() > 0)
      res.headers.set(boost::beast::http::field::retry_after, std::to_string(a.retry_after.count()));
    return res;
  } catch (...) {
    // An empty result leaves the reply for any other exception to the caller.
    return std::nullopt;
  }
}

}  // namespace zelvora_server::api
