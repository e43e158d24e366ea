/*
 * Turns a method and a path into a handler, or into a ready refusal, and runs it. Registration
 * cuts each pattern into typed segments once; a request's path is cut the same way, so matching is
 * a walk over two lists. Dispatch first lets match choose, then hands the decoded parameters to
 * the request and awaits the handler, passing what it throws to the error hook. A chosen handler
 * is a pointer into the router's own tables, so routes and fallback must not change while requests
 * run.
 */
#include "server/http/router.hpp"

#include <algorithm>

#include "server/util/text.hpp"

namespace zelvora_server::http {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  // "/a/b" → {"a","b"}; "/" → {""}; "/a/" → {"a",""}. The leading "/" is required by HTTP.
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      break;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string join_allow(const std::vector<beast_http::verb>& verbs) {
  std::string out;
  for (auto v : verbs) {
    if (!out.empty()) out += ",";
    out += std::string(beast_http::to_string(v));
  }
  return out;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs three characters from here: "%4" at the end leaves two and is refused,
      // which also keeps the reads below in bounds.
      if (s.size() - i < 3) return std::nullopt;
      int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // Checked on the whole result, since one character may span several escapes: "%C3%A9" is valid
  // only as a pair.
  if (!util::is_valid_utf8(out)) return std::nullopt;
  return out;
}

Router& Router::route(beast_http::verb method, std::string pattern, Handler handler) {
  for (auto& r : routes_) {
    // Patterns are compared as text, so "/a/{x}" and "/a/{y}" become two routes, and a path
    // fitting both sees only the methods of the first.
    if (r.pattern == pattern) {
      r.methods.emplace_back(method, std::move(handler));
      return *this;
    }
  }
  Route r;
  r.pattern = pattern;
  // The parts are views into `pattern`, which is why it was copied into the route above and not
  // moved.
  for (auto part : split_path(pattern)) {
    Segment s;
    if (part.size() >= 3 && part.front() == '{' && part.back() == '}') {
      if (part[1] == '*') {
        s.kind = Segment::Rest;
        // Drops "{*" and "}": for "{*rest}", 7 characters, this takes 4 from index 2.
        s.text = std::string(part.substr(2, part.size() - 3));
      } else {
        s.kind = Segment::Param;
        s.text = std::string(part.substr(1, part.size() - 2));
      }
    } else {
      s.kind = Segment::Literal;
      s.text = std::string(part);
      ++r.literals;
    }
    r.segments.push_back(std::move(s));
  }
  r.methods.emplace_back(method, std::move(handler));
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::fallback(Handler h) {
  fallback_ = std::move(h);
  return *this;
}

Router& Router::on_error(ErrorReply reply) {
  on_error_ = std::move(reply);
  return *this;
}

// With null `params` only the shape is tested and nothing is decoded. Otherwise the values are
// stored, and one that fails to decode sets `bad_param` while the result stays true, so the caller
// can tell a bad request from a path that does not match.
bool Router::matches(const Route& r, const std::vector<std::string_view>& parts,
                     std::map<std::string, std::string>* params, bool* bad_param) {
  size_t i = 0;
  for (size_t k = 0; k < r.segments.size(); ++k) {
    const Segment& seg = r.segments[k];
    if (seg.kind == Segment::Rest) {
      if (i >= parts.size()) return false;
      std::string rest;
      for (size_t j = i; j < parts.size(); ++j) {
        if (j > i) rest += '/';
        rest += parts[j];
      }
      if (rest.empty()) return false;
      if (params) {
        auto dec = percent_decode(rest, false);
        if (!dec) *bad_param = true;
        else (*params)[seg.text] = std::move(*dec);
      }
      return true;
    }
    if (i >= parts.size()) return false;
    std::string_view part = parts[i++];
    if (seg.kind == Segment::Literal) {
      if (part != seg.text) return false;
    } else {
      if (part.empty()) return false;
      if (params) {
        // Decoded only after the split, so "%2F" puts a slash in the value without starting a new
        // segment.
        auto dec = percent_decode(part, false);
        if (!dec) *bad_param = true;
        else (*params)[seg.text] = std::move(*dec);
      }
    }
  }
  // Path segments left over mean no match: "/a/b" does not fit "/a".
  return i == parts.size();
}

Router::Match Router::match(beast_http::verb method, std::string_view path) const {
  Match m;
  auto parts = split_path(path);
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    bool bad = false;
    if (!matches(r, parts, nullptr, &bad)) continue;
    // Strictly more, so on a tie the route added first stays: "/a/b" (2) beats "/a/{x}" (1) in
    // either order.
    if (!best || r.literals > best->literals) best = &r;
  }
  if (!best) {
    if ((method == beast_http::verb::get || method == beast_http::verb::head) && fallback_) {
      m.handler = &fallback_;
      return m;
    }
    m.refusal = Response::empty(beast_http::status::method_not_allowed);
    m.refusal.headers.set(beast_http::field::allow, "GET,HEAD");
    return m;
  }
  beast_http::verb wanted = method == beast_http::verb::head ? beast_http::verb::get : method;
  for (const auto& [verb, handler] : best->methods) {
    if (verb == wanted || (method == beast_http::verb::head && verb == beast_http::verb::head)) {
      bool bad = false;
      // The second pass over the chosen route, now to fill the parameters; its shape is already
      // known to fit.
      matches(*best, parts, &m.params, &bad);
      if (bad) {
        m.refusal = Response::text(beast_http::status::bad_request, "Invalid URL: path parameter is not valid UTF-8 or percent-encoding");
        return m;
      }
      m.handler = &handler;
      return m;
    }
  }
  std::vector<beast_http::verb> allow;
  for (const auto& [verb, handler] : best->methods) {
    allow.push_back(verb);
    if (verb == beast_http::verb::get) allow.push_back(beast_http::verb::head);
  }
  m.refusal = Response::empty(beast_http::status::method_not_allowed);
  m.refusal.headers.set(beast_http::field::allow, join_allow(allow));
  return m;
}

Task<Response> Router::dispatch(Request& req) const {
  Match m = match(req.method, req.path);
  if (!m.handler) co_return std::move(m.refusal);
  req.params = std::move(m.params);
  try {
    co_return co_await (*m.handler)(req);
  } catch (...) {
    if (!on_error_) throw;
    std::optional<Response> reply = on_error_(std::current_exception());
    // Rethrows the exception being handled, unchanged, to whoever awaits dispatch.
    if (!reply) throw;
    co_return std::move(*reply);
  }
}

}  // namespace zelvora_server::http
