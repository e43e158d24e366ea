// A streaming reader of multipart/form-data bodies: parts are read one after another straight from
// the connection, and each part's content is pulled only when the handler asks for it, so a
// request is never buffered whole before the handler has seen its first part.
//
// Errors are Results with a short English description; the handlers put them after their own
// prefixes ("multipart error: …", "reading file <name>: …").
#pragma once

#include <optional>
#include <string>

#include "server/http/message.hpp"

namespace zelvora_server::http {

struct PartInfo {
  std::string name;                     // form-field name ("" when absent)
  std::optional<std::string> filename;  // present when the content disposition names a file
  std::string content_type;             // "" when absent
};

class Multipart {
 public:
  // Throws Rejection 400 unless the request is multipart/form-data with a valid boundary.
  static Multipart from(Request& req);

  // Moves to the next part (skipping whatever is left of the current one). Nothing at the end of
  // the body.
  Task<Result<std::optional<PartInfo>>> next_part();
  // The rest of the current part's content, failing once more than `limit` bytes would be needed.
  Task<Result<std::string>> read_content(uint64_t limit = kBodyLimit);
  // The next piece of the current part's content, appended to `out` until it holds at least `want`
  // bytes or the part has ended (a little more may come). False once the part has ended, true
  // while more follows; a part is thus taken piece by piece without ever being held whole.
  Task<Result<bool>> read_content_some(std::string& out, size_t want);

 private:
  Multipart(BodySource* body, std::string boundary) : body_(body), delim_("\r\n--" + std::move(boundary)) {}
  // Makes sure at least `n` bytes are buffered (fewer at the end of the body).
  Task<Result<void>> fill(size_t n);
  // Pulls content bytes of the current part into out; false at the part's end.
  Task<Result<bool>> content_chunk(std::string& out);
  // The steps of next_part: the rest of the current part dropped, the first delimiter found past
  // any preamble, the delimiter line's end (true when it closes the body), the part's headers.
  Task<Result<void>> skip_part();
  Task<Result<void>> skip_preamble();
  Task<Result<bool>> end_of_delimiter_line();
  Task<Result<PartInfo>> part_headers();

  BodySource* body_;
  std::string delim_;  // "\r\n--boundary"
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  enum class State { Preamble, InPart, BetweenParts, Done } state_ = State::Preamble;
};

// Parses `boundary=` out of a multipart/form-data content type; nothing when absent or invalid.
std::optional<std::string> multipart_boundary(std::string_view content_type);

}  // namespace zelvora_server::http
