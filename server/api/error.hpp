// AppError: the one error of every HTTP handler, with seven kinds and their HTTP statuses. This is
// the one place where the kinds of the general Error become HTTP statuses.
//
// Handlers throw an AppError (or receive a Result from the domain modules and let `unwrap` throw
// it); the router catches it and answers its HTTP form: the kind's status and {"error": message}.
// An Internal error never shows its cause to the client: the answer is always
// "internal server error" and the cause goes to an error-level diagnostic event.
//
// Conversions from the general Error (common/result.hpp), made only where a handler answers:
//  - kind NotFound: NotFound with the error's message;
//  - kinds Invalid and TooLarge: BadRequest with the error's message;
//  - kinds Unauthorized, Forbidden, Conflict and Unavailable: the AppError kind of the same name
//    (Unavailable: ServiceUnavailable) with the error's message;
//  - kind Busy (a database lock held past the wait for it): emits the warning "database busy:
//    <detail>" and becomes ServiceUnavailable with kBusyMessage and a Retry-After of
//    kBusyRetryAfter, so that a client tries again instead of taking it for a fault;
//  - kind Database: emits "database error: <detail>" and becomes Internal("database error");
//  - kind Io: becomes Internal("io error: <system text>");
//  - anything else: Internal carrying the error as it is.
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

class AppError : public std::exception {
 public:
  enum class Kind { BadRequest, Unauthorized, Forbidden, NotFound, Conflict, ServiceUnavailable, Internal };

  AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static AppError bad_request(std::string m) { return {Kind::BadRequest, std::move(m)}; }
  static AppError unauthorized(std::string m) { return {Kind::Unauthorized, std::move(m)}; }
  static AppError forbidden(std::string m) { return {Kind::Forbidden, std::move(m)}; }
  static AppError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static AppError conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
  static AppError unavailable(std::string m) { return {Kind::ServiceUnavailable, std::move(m)}; }
  // ServiceUnavailable for a server that is only busy: the reply tells when to try again.
  static AppError busy();
  static AppError internal(Error cause);
  // The conversion described above; emits the database event for a Database error.
  static AppError from(const Error& e);

  Kind kind() const { return kind_; }
  int status() const;
  // The text that goes into the reply: the message, or "internal server error".
  const std::string& reply_message() const;
  // For Internal: the carried error. For the others: an Error holding the message.
  const Error& cause() const { return cause_; }
  // The Retry-After of the reply, when it has one.
  std::optional<std::chrono::seconds> retry_after() const { return retry_after_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  Kind kind_;
  std::string message_;
  Error cause_;
  std::optional<std::chrono::seconds> retry_after_;
};

// Emits "internal error: <full cause>" for Internal errors (the router calls this once per reply)
// and returns the JSON body {"error": "..."}.
std::string http_body(const AppError& e);

// The reply to an exception that escaped a handler, for the router: an AppError's HTTP form (its
// status, http_body and Retry-After header); nothing for any other exception.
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
