// util/ holds the server's small helpers that every module may use: the names of errors (this
// header), files written whole (files.hpp), ids and times (ids.hpp), random text, hashes and
// secret comparison (crypto.hpp), and the server's own text rules (text.hpp).
//
// The general error names used across the server, and how an error reads in a diagnostic event.
#pragma once

#include <string>

#include "common/result.hpp"

namespace zelvora_server {

using zelvora::Error;
using zelvora::ErrorKind;
using zelvora::Result;
using zelvora::Status;

namespace util {

// The message of the answer to a Busy error (a database lock held past the wait for it): the
// server is only busy, and the same request can go through shortly.
inline constexpr const char* kBusyMessage = "server is busy, try again in a moment";

// How the error reads in a diagnostic event: the name of the answer the HTTP layer would give it
// and the message that answer carries, e.g. BadRequest("photo.gif ...") or
// Internal("database error"). A Database error also emits "database error: <detail>", and a Busy
// one "database busy: <detail>", as the HTTP layer does when it answers one.
std::string describe(const Error& e);

}  // namespace util

}  // namespace zelvora_server
