/*
 * Parses a multipart/form-data body as a stream, without holding it whole. Bytes are pulled from
 * the request's BodySource into buf_, and pos_ marks how far they have been consumed. next_part
 * drives a small state machine: it skips the preamble or the rest of the current part, reads the
 * delimiter line and then the part's headers, after which the content readers may be called until
 * the part ends. fill can move the buffered bytes, so offsets and views into buf_ do not survive a
 * call to it.
 */
#include "server/http/multipart.hpp"

#include <algorithm>
#include <cctype>

#include "server/util/text.hpp"

namespace zelvora_server::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits "a; b=c; d=\"e;f\"" into parameters, honouring quoted strings with backslash escapes.
std::vector<std::pair<std::string, std::optional<std::string>>> header_params(std::string_view v) {
  // Names are lower-cased and values keep their case. For form-data; name="a;b" the result is
  // ("form-data", none) and ("name", "a;b"), the quoted semicolon not ending the value.
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  size_t i = 0;
  while (i <= v.size()) {
    // name
    size_t start = i;
    while (i < v.size() && v[i] != ';' && v[i] != '=') ++i;
    std::string name = util::ascii_lower(trim(v.substr(start, i - start)));
    std::optional<std::string> value;
    if (i < v.size() && v[i] == '=') {
      ++i;
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
      std::string val;
      if (i < v.size() && v[i] == '"') {
        ++i;
        while (i < v.size() && v[i] != '"') {
          // A backslash is dropped and the next character taken as it is, even a quote. As the
          // very last character it has nothing to escape and is kept.
          if (v[i] == '\\' && i + 1 < v.size()) ++i;
          val.push_back(v[i++]);
        }
        if (i < v.size()) ++i;  // closing quote
        while (i < v.size() && v[i] != ';') ++i;
      } else {
        size_t s2 = i;
        while (i < v.size() && v[i] != ';') ++i;
        val = std::string(trim(v.substr(s2, i - s2)));
      }
      value = std::move(val);
    }
    // Drops the empty entry left by a trailing or doubled semicolon.
    if (!name.empty() || value) out.emplace_back(std::move(name), std::move(value));
    if (i >= v.size()) break;
    ++i;  // ';'
  }
  return out;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto params = header_params(content_type);
  // The media type is the first entry and must stand without "=". It is compared in lower case, so
  // the header may use any case.
  if (params.empty() || params.front().first != "multipart/form-data" || params.front().second) return std::nullopt;
  for (size_t k = 1; k < params.size(); ++k) {
    if (params[k].first == "boundary" && params[k].second) {
      const std::string& b = *params[k].second;
      if (b.empty() || b.size() > 200) return std::nullopt;
      return b;
    }
  }
  return std::nullopt;
}

Multipart Multipart::from(Request& req) {
  auto b = multipart_boundary(req.headers[beast_http::field::content_type]);
  if (!b) throw Rejection{zelvora::ErrorKind::Invalid, "Invalid `boundary` for `multipart/form-data` request"};
  // Keeps the pointer to the request's body, so the Multipart is usable only while that body is. A
  // bad content type is thrown here, whereas later failures come back as error results.
  return Multipart(req.body, std::move(*b));
}

// Tries to have n unread bytes in the buffer. Reaching the end of the body first is still a
// success, so callers must check how much they got.
Task<Result<void>> Multipart::fill(size_t n) {
  // Consumed bytes are erased only when they exceed 64 KiB and half of the buffer, so each erase
  // moves fewer bytes than it frees. At pos_ 70000 of 100000 it moves 30000; at 70000 of 200000 it
  // waits.
  if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  uint8_t tmp[65536];
  while (buf_.size() - pos_ < n && !eof_) {
    auto got = co_await body_->read_some(tmp);
    if (!got) co_return std::move(got).error();
    if (*got == 0) eof_ = true;
    else buf_.append(reinterpret_cast<const char*>(tmp), *got);
  }
  co_return Result<void>();
}

// Appends to out without clearing it. True means that the part may go on; false means that its
// delimiter was found and consumed.
Task<Result<bool>> Multipart::content_chunk(std::string& out) {
  // Content runs until the next "\r\n--boundary". Keep delim_.size() bytes back so that a delimiter
  // split across reads is still found.
  for (;;) {
    size_t found = buf_.find(delim_, pos_);
    if (found != std::string::npos) {
      out.append(buf_, pos_, found - pos_);
      pos_ = found + delim_.size();
      state_ = State::BetweenParts;
      co_return false;
    }
    size_t avail = buf_.size() - pos_;
    if (avail > delim_.size()) {
      // With a 10-byte delimiter and 100 bytes buffered, 90 are handed out and 10 stay for the
      // next search.
      size_t take = avail - delim_.size();
      out.append(buf_, pos_, take);
      pos_ += take;
      co_return true;
    }
    if (eof_) co_return Error("incomplete multipart body: stream ended inside a part");
    auto r = co_await fill(avail + 65536);
    if (!r) co_return std::move(r).error();
  }
}

Task<Result<std::string>> Multipart::read_content(uint64_t limit) {
  std::string out;
  // Outside a part, for instance after its content has been read once, the result is an empty
  // string and not an error.
  if (state_ != State::InPart) co_return out;
  for (;;) {
    auto more = co_await content_chunk(out);
    if (!more) co_return std::move(more).error();
    // Tested before the end of the part, so that a last chunk that crosses the limit is refused
    // too. out can pass the limit by up to one chunk before this stops it.
    if (out.size() > limit) co_return Error::too_large("part is larger than the request-body limit");
    if (!*more) co_return out;
  }
}

// True once out holds at least want bytes, often more, because whole chunks are appended. False
// means that the part has ended, and out may still hold its last bytes, which the caller must use.
// The caller also empties out between calls; otherwise the next call returns at once.
Task<Result<bool>> Multipart::read_content_some(std::string& out, size_t want) {
  if (state_ != State::InPart) co_return false;
  while (out.size() < want) {
    auto more = co_await content_chunk(out);
    if (!more) co_return std::move(more).error();
    if (!*more) co_return false;
  }
  co_return true;
}

Task<Result<void>> Multipart::skip_part() {
  for (;;) {
    // A fresh string each round, so skipped content does not pile up in memory.
    std::string sink;
    auto more = co_await content_chunk(sink);
    if (!more) co_return std::move(more).error();
    if (!*more) co_return Result<void>();
  }
}

Task<Result<void>> Multipart::skip_preamble() {
  // The body starts with "--boundary" (a preamble before it is allowed and ignored).
  std::string first = delim_.substr(2);
  for (;;) {
    // At the very start of the body the boundary has no line break before it, so it is compared
    // without the delimiter's leading CRLF. Anywhere later the full delimiter is searched for.
    if (buf_.compare(pos_, first.size(), first) == 0 && buf_.size() - pos_ >= first.size()) {
      pos_ += first.size();
      co_return Result<void>();
    }
    size_t found = buf_.find(delim_, pos_);
    if (found != std::string::npos) {
      pos_ = found + delim_.size();
      co_return Result<void>();
    }
    if (eof_) co_return Error("incomplete multipart body: no boundary found");
    // Asks for 64 KiB more than is already held, since nothing is consumed while searching and a
    // smaller request would return without reading.
    auto r = co_await fill(buf_.size() - pos_ + 65536);
    if (!r) co_return std::move(r).error();
    if (buf_.size() - pos_ > 1024 * 1024 && buf_.find(delim_, pos_) == std::string::npos)
      co_return Error("multipart preamble too long");
  }
}

Task<Result<bool>> Multipart::end_of_delimiter_line() {
  // After a delimiter: "--" ends the body; otherwise optional whitespace and CRLF start a part.
  auto r = co_await fill(2);
  if (!r) co_return std::move(r).error();
  if (buf_.size() - pos_ < 2) co_return Error("incomplete multipart body: stream ended after a boundary");
  // Whatever follows the closing "--" is not examined.
  if (buf_.compare(pos_, 2, "--") == 0) co_return true;
  while (pos_ < buf_.size() && (buf_[pos_] == ' ' || buf_[pos_] == '\t')) ++pos_;
  r = co_await fill(2);
  if (!r) co_return std::move(r).error();
  // Also catches a body that ended here: with fewer than two bytes left the comparison cannot
  // match.
  if (buf_.compare(pos_, 2, "\r\n") != 0) co_return Error("malformed multipart boundary line");
  pos_ += 2;
  co_return false;
}

Task<Result<PartInfo>> Multipart::part_headers() {
  // Up to an empty line; at most 16 KiB of them.
  PartInfo info;
  bool has_disposition = false;
  for (;;) {
    size_t eol;
    for (;;) {
      // Searched again after each fill, which may have shifted the buffer and changed pos_.
      eol = buf_.find("\r\n", pos_);
      if (eol != std::string::npos) break;
      if (buf_.size() - pos_ > 16384) co_return Error("multipart part headers too large");
      if (eof_) co_return Error("incomplete multipart body: stream ended inside part headers");
      auto r = co_await fill(buf_.size() - pos_ + 4096);
      if (!r) co_return std::move(r).error();
    }
    // line and hval point into buf_, so what is kept of them is copied into info before the next
    // round can call fill.
    std::string_view line(buf_.data() + pos_, eol - pos_);
    pos_ = eol + 2;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) co_return Error("malformed multipart part header");
    std::string hname = util::ascii_lower(trim(line.substr(0, colon)));
    std::string_view hval = trim(line.substr(colon + 1));
    if (hname == "content-disposition") {
      auto params = header_params(hval);
      if (params.empty() || params.front().first != "form-data") co_return Error("part without form-data disposition");
      has_disposition = true;
      for (size_t k = 1; k < params.size(); ++k) {
        // A parameter without "=" carries no value and is ignored. If name or filename is
        // repeated, the last one wins.
        if (!params[k].second) continue;
        if (params[k].first == "name") info.name = *params[k].second;
        else if (params[k].first == "filename") info.filename = *params[k].second;
      }
    } else if (hname == "content-type") {
      info.content_type = std::string(hval);
    }
  }
  if (!has_disposition) co_return Error("part without Content-Disposition header");
  co_return info;
}

Task<Result<std::optional<PartInfo>>> Multipart::next_part() {
  // Once the closing boundary has been seen, further calls keep returning no part without reading.
  if (state_ == State::Done) co_return std::optional<PartInfo>();
  if (state_ == State::InPart) {
    // A caller may leave a part unread or half read. Its remaining content is consumed here, which
    // puts pos_ just after the next delimiter, as end_of_delimiter_line expects.
    if (auto r = co_await skip_part(); !r) co_return std::move(r).error();
  }
  if (state_ == State::Preamble) {
    if (auto r = co_await skip_preamble(); !r) co_return std::move(r).error();
  }
  auto ended = co_await end_of_delimiter_line();
  if (!ended) co_return std::move(ended).error();
  if (*ended) {
    state_ = State::Done;
    co_return std::optional<PartInfo>();
  }
  auto info = co_await part_headers();
  if (!info) co_return std::move(info).error();
  // Set only after the headers were read in full, since from here on the content readers treat the
  // bytes at pos_ as content.
  state_ = State::InPart;
  co_return std::optional<PartInfo>(std::move(*info));
}

}  // namespace zelvora_server::http
