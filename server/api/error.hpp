// AppError: the one error of every HTTP handler, and the one table from error kinds to HTTP answers.
// This is the only place where the kinds of the general Error become HTTP statuses: the handlers'
// errors and the refusals of the HTTP layer's readers (http::Rejection) are both answered from it.
//
//   kind             status  Retry-After      message in the reply
//   Invalid          400                      its text
//   Unauthorized     401                      its text
//   Forbidden        403                      its text
//   NotFound         404                      its text
//   Conflict         409                      its text
//   TooLarge         413                      its text
//   UnsupportedType  415                      its text
//   Unprocessable    422                      its text
//   Limited          429     the error's      its text
//   Unavailable      503     kUnavailableRetryAfter   its text
//   Busy             503     kBusyRetryAfter  kBusyMessage (a database lock held past the wait for
//                                             it: busy, not broken; the lock's detail is a warning
//                                             "database busy: <detail>")
//   Crowded          503     the error's      its text
//   Database         500                      "internal server error" (the detail is emitted as
//                                             "database error: <detail>", the cause is "database
//                                             error")
//   Io               500                      "internal server error" (the cause is "io error:
//                                             <system text>")
//   Join, Other      500                      "internal server error"
//
// Every 429 and 503 tells the client when to try again. A handler's answer is a JSON object
// {"error": message}; a reader's refusal is plain text. An internal error never shows its cause to
// the client: the cause goes to an error-level diagnostic event "internal error: <full cause>".
//
// Handlers throw an AppError (or receive a Result from the domain modules and let `unwrap` throw
// it); the router catches it and answers from the table.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "server/http/message.hpp"
#include "server/util/error.hpp"

namespace zelvora_server::api {

// The message of the answer to a Busy error: the server is only busy, and the same request can go
// through shortly.
inline constexpr const char* kBusyMessage = "server is busy, try again in a moment";

// How long a client is told to wait before it tries again after a busy database: about one busy
// timeout, time enough for a long write (a large deletion) to end.
inline constexpr std::chrono::seconds kBusyRetryAfter{5};
// After an answer of a kind Unavailable (the face models still loading): about their load time.
inline constexpr std::chrono::seconds kUnavailableRetryAfter{5};

// A kind's row of the table.
struct Answer {
  int status = 500;
  // 0: no Retry-After; else the wait told when the error itself names none.
  std::chrono::seconds retry_after{0};
  // The message is kept from the client ("internal server error").
  bool internal = true;
};
Answer answer_for(ErrorKind kind);

class AppError : public std::exception {
 public:
  AppError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static AppError bad_request(std::string m) { return {ErrorKind::Invalid, std::move(m)}; }
  static AppError unauthorized(std::string m) { return {ErrorKind::Unauthorized, std::move(m)}; }
  static AppError forbidden(std::string m) { return {ErrorKind::Forbidden, std::move(m)}; }
  static AppError not_found(std::string m) { return {ErrorKind::NotFound, std::move(m)}; }
  static AppError conflict(std::string m) { return {ErrorKind::Conflict, std::move(m)}; }
  static AppError unavailable(std::string m) { return {ErrorKind::Unavailable, std::move(m)}; }
  // A server that is only busy: the reply tells when to try again.
  static AppError busy();
  // A fault of the server, whatever the kind of its cause: 500.
  static AppError internal(Error cause);
  // The answer to a general error, by its kind; emits the database event for a Database error.
  static AppError from(const Error& e);

  ErrorKind kind() const { return kind_; }
  int status() const { return answer_for(kind_).status; }
  // The text that goes into the reply: the message, or "internal server error".
  const std::string& reply_message() const;
  // For internal errors: the carried error. For the others: an empty error.
  const Error& cause() const { return cause_; }
  // The Retry-After of the reply, when it has one.
  std::optional<std::chrono::seconds> retry_after() const;
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  ErrorKind kind_;
  std::string message_;
  Error cause_;
  std::chrono::seconds retry_after_{0};  // the error's own wait, 0 when it names none
};

// Emits "internal error: <full cause>" for internal errors (the router calls this once per reply)
// and returns the JSON body {"error": "..."}.
std::string http_body(const AppError& e);

// The reply to an exception that escaped a handler, for the router: an AppError's or a reader's
// Rejection's answer (status, body and Retry-After header); nothing for any other exception.
std::optional<http::Response> error_reply(std::exception_ptr e);

template <class T>
T unwrap(Result<T> r) {
  if (!r) throw AppError::from(r.error());
  return std::move(r).value();
}
inline void unwrap(Result<void> r) {
  if (!r) throw AppError::from(r.error());
}

}  // namespace zelvora_server::api
