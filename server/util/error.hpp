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

// How the error reads in a diagnostic event: the name of its kind as spelled in ErrorKind and its
// full text (every cause, outermost first) as a JSON string, e.g. Invalid("photo.gif ...") or
// Io("storing a.jpg: No space left on device"). It names the error itself, not an answer to
// anyone: what a client is told is decided by the HTTP layer alone (api/error.hpp).
std::string describe(const Error& e);

}  // namespace util

}  // namespace zelvora_server
