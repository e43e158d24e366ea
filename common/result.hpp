// common/ is the shared base of the server, the agent and the desktop: results and errors (this
// header), the runtime (runtime/), diagnostics (diag.hpp), text (text.hpp) and the data-folder
// defaults (data_folder.hpp). Nothing in it depends on the server, the agent or the desktop.
//
// The general error value and the result type used by everything that is not an HTTP handler.
//
// An Error is a message with an ordered chain of underlying causes. Its short form is the outermost
// message; its full form is every message from the outermost to the innermost joined by ": ".
// Errors also carry a coarse kind so that the HTTP layer can turn a database or file-system
// failure, a busy database, or a refusal, into the right HTTP answer without parsing text, and,
// where the failing library gives one, its own code, so that a caller can tell apart failures of
// one kind that it handles differently (a constraint from a broken statement) without parsing text
// either. The kinds that ask the caller to come back later (Crowded, Limited) also say when.
//
// Result<T> holds either a T or an Error. Both are plain values: copyable when T is, movable always,
// and safe to hand between threads.
#pragma once

#include <cassert>
#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zelvora {

enum class ErrorKind {
  Other,     // anything without a more specific kind
  Database,  // a failing SQLite call or pool time-out; detail in the innermost message
  Io,        // a file-system failure; the message is the system's text
  Join,      // a blocking job that failed by throwing; the message is its reason
  NotFound,  // what was looked for does not exist; the message says what, for the user
  Invalid,   // input that a rule refuses; the message says why, for the user
  TooLarge,  // input over a size limit; the message names the limit
  Unauthorized,  // the caller is not signed in, or its credentials do not hold; the message says which
  Forbidden,     // the caller is known but may not do this; the message says why
  Conflict,      // the change collides with what exists; the message names the collision
  Unavailable,   // something the request needs is not ready yet; the message says what, for the user
  Busy,  // a lock held by someone else stayed taken longer than the wait for it (the database's
         // write lock past its busy timeout): the same work can go through once it is let go of;
         // the message and the code are the failing library's, as for Database
  Crowded,  // work that all clients share has as many waiting for it as it takes: the same request
            // can go through once the queue has room; retry_after says when to try again
  Limited,  // this client has failed too often at what it tries (wrong passwords, wrong PINs): its
            // next try is not looked at before retry_after has passed
  UnsupportedType,  // input of a type the operation does not read (a body that is not JSON)
  Unprocessable,    // well-formed input that does not fit what the operation reads (a member
                    // missing or of the wrong type)
};

class Error {
 public:
  Error() : chain_{std::string()} {}
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : kind_(kind), chain_{std::move(message)} {}

  static Error io(std::string message) { return Error(std::move(message), ErrorKind::Io); }
  // `code` is SQLite's extended result code, when the failure is SQLite's.
  static Error database(std::string message, int code = 0) {
    Error e(std::move(message), ErrorKind::Database);
    e.code_ = code;
    return e;
  }
  static Error not_found(std::string message) { return Error(std::move(message), ErrorKind::NotFound); }
  static Error invalid(std::string message) { return Error(std::move(message), ErrorKind::Invalid); }
  static Error too_large(std::string message) { return Error(std::move(message), ErrorKind::TooLarge); }
  static Error unauthorized(std::string message) { return Error(std::move(message), ErrorKind::Unauthorized); }
  static Error forbidden(std::string message) { return Error(std::move(message), ErrorKind::Forbidden); }
  static Error conflict(std::string message) { return Error(std::move(message), ErrorKind::Conflict); }
  static Error unavailable(std::string message) { return Error(std::move(message), ErrorKind::Unavailable); }
  static Error busy(std::string message, int code = 0) {
    Error e(std::move(message), ErrorKind::Busy);
    e.code_ = code;
    return e;
  }
  static Error crowded(std::string message, std::chrono::seconds retry_after) {
    Error e(std::move(message), ErrorKind::Crowded);
    e.retry_after_ = retry_after;
    return e;
  }
  static Error limited(std::string message, std::chrono::seconds retry_after) {
    Error e(std::move(message), ErrorKind::Limited);
    e.retry_after_ = retry_after;
    return e;
  }

  // Wraps this error under a new outer message ("reading original <path>" over the io error).
  // The kind, the code and the time to wait stay the innermost cause's.
  Error context(std::string outer) const& {
    Error e = *this;
    e.chain_.insert(e.chain_.begin(), std::move(outer));
    return e;
  }
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  ErrorKind kind() const { return kind_; }
  // The failing library's own code, 0 when it gave none.
  int code() const { return code_; }
  // How long the caller is asked to wait before trying again; 0 when the error does not say.
  std::chrono::seconds retry_after() const { return retry_after_; }
  const std::string& message() const { return chain_.front(); }
  const std::string& innermost() const { return chain_.back(); }
  const std::vector<std::string>& chain() const { return chain_; }
  std::string full() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (i) out += ": ";
      out += chain_[i];
    }
    return out;
  }

 private:
  ErrorKind kind_ = ErrorKind::Other;
  int code_ = 0;
  std::chrono::seconds retry_after_{0};
  std::vector<std::string> chain_;  // outermost first, never empty
};

template <class T>
class [[nodiscard]] Result {
 public:
  // Holds an error; exists only because asynchronous completion plumbing default-constructs results
  // before assigning the real one.
  Result() : v_(std::in_place_index<1>, Error("result not set")) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const& { assert(!ok_); return err_; }
  Error&& error() && { assert(!ok_); return std::move(err_); }

 private:
  Error err_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace zelvora
