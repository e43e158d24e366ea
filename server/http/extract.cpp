/*
 * Turns a request's query string and JSON body into typed values, and answers what does not fit
 * with a thrown Rejection. Query::parse splits and decodes the pairs and keeps the declared ones
 * as text for its getters to look up. read_json gathers the body under the size and nesting limits
 * and passes the text to parse_json; a JsonStruct built over the resulting JsonBody then yields
 * the members one by one. JsonStruct holds only a reference to that JsonBody, which must outlive
 * it. The dump and json helpers go the other way, from a document to response text.
 */
#include "server/http/extract.hpp"

#include <charconv>

#include "server/http/router.hpp"
#include "server/util/text.hpp"

namespace zelvora_server::http {

namespace {
Rejection bad_query(std::string why) {
  return Rejection{zelvora::ErrorKind::Invalid, "Failed to deserialize query string: " + std::move(why)};
}

bool parse_i64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') ++b;  // a leading plus is accepted, as by the usual integer parsers
  // from_chars stops at the first character that cannot belong to the number, so the whole text
  // counts only if p reached the end: "12x" stops at "x" and fails. A value outside int64_t fails
  // through ec.
  auto [p, ec] = std::from_chars(b, e, *out);
  return ec == std::errc() && p == e && b != e;
}
}  // namespace

// A piece without "=" is a key with an empty value, and only the first "=" splits: "a&b=1=2&&c="
// gives (a, ""), (b, "1=2") and (c, ""), the empty piece being dropped. One undecodable key or
// value discards the whole list.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query_pairs(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // start equals the size for an empty string or after a trailing "&"; substr then yields an empty
  // piece and the loop ends.
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    std::string_view piece = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view k = piece.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      auto dk = percent_decode(k, true);
      auto dv = percent_decode(v, true);
      if (!dk || !dv) return std::nullopt;
      out.emplace_back(std::move(*dk), std::move(*dv));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

Query Query::parse(const Request& req, const std::vector<Field>& fields) {
  auto pairs = parse_query_pairs(req.query);
  if (!pairs) throw bad_query("invalid percent-encoding or UTF-8");
  Query q;
  for (auto& [k, v] : *pairs) {
    const Field* f = nullptr;
    for (const auto& cand : fields)
      if (cand.name == k) f = &cand;
    // Unknown keys leave here, before the duplicate check, so repeating one is no error. Their
    // encoding still matters, because the whole string was decoded first.
    if (!f) continue;
    if (q.values_.count(k)) throw bad_query("duplicate field `" + k + "`");
    if (f->type == Type::I64) {
      int64_t n;
      if (!parse_i64(v, &n)) throw bad_query(k + ": invalid digit found in string");
    }
    q.values_[k] = v;
  }
  return q;
}

std::optional<std::string> Query::str(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> Query::i64(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  int64_t n = 0;
  // The result needs no check for a name declared I64, since parse has already refused any value
  // that fails here. The name must therefore be one declared with that type.
  parse_i64(it->second, &n);
  return n;
}

bool JsonNestingGuard::feed(std::string_view piece) {
  if (too_deep_) return false;
  for (char c : piece) {
    if (in_string_) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string. The flags are members because a piece may end between the backslash and the
      // character it escapes.
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') in_string_ = false;
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 32, the 32nd open bracket passes and the 33rd is refused. too_deep_ then
      // makes the refusal stick for later pieces.
      if (++depth_ > max_) {
        too_deep_ = true;
        return false;
      }
    } else if ((c == ']' || c == '}') && depth_ > 0) {
      // The depth is unsigned: without the test above, a stray closing bracket would wrap it round
      // to a huge number.
      --depth_;
    }
  }
  return true;
}

std::optional<JsonBody> parse_json(std::string_view text) {
  if (!JsonNestingGuard().feed(text)) return std::nullopt;
  JsonBody body;
  // Track keys per object at depth 1 only (the members of the request type).
  std::vector<std::set<std::string>> seen;
  // The parsed object holds each key once, so repeats can be seen only while parsing. In
  // {"a":1,"b":{"c":2,"c":3},"a":4} the keys of the outer object arrive at depth 1, so "a" is
  // recorded and the inner "c" is not. Returning true keeps every value in the document.
  auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) seen.emplace_back();
    else if (ev == E::object_end) { if (!seen.empty()) seen.pop_back(); }
    else if (ev == E::key && depth == 1 && !seen.empty()) {
      const std::string& k = parsed.get_ref<const std::string&>();
      if (!seen.back().insert(k).second) body.duplicated_keys.insert(k);
    }
    return true;
  };
  try {
    // The catch takes the library's base exception because a number too large for a double is
    // reported as out of range, not as a parse error.
    body.value = nlohmann::json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return body;
}

Task<JsonBody> read_json(Request& req) {
  // A missing header reads as empty text and so ends in the refusal below. Parameters are cut off:
  // "application/json; charset=utf-8" is compared as "application/json".
  auto ct = req.headers[beast_http::field::content_type];
  std::string mime(ct.substr(0, ct.find(';')));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.pop_back();
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.erase(0, 1);
  mime = util::ascii_lower(mime);
  bool is_json = mime == "application/json" ||
                 (mime.rfind("application/", 0) == 0 && mime.size() > 5 && mime.substr(mime.size() - 5) == "+json");
  if (!is_json)
    throw Rejection{zelvora::ErrorKind::UnsupportedType, "Expected request with `Content-Type: application/json`"};
  const Rejection too_large{zelvora::ErrorKind::TooLarge,
                            "Failed to buffer the request body: length limit exceeded"};
  // A declared length over the limit is refused before a byte of the body is read.
  if (auto declared = req.headers.find(beast_http::field::content_length); declared != req.headers.end()) {
    uint64_t n = 0;
    std::string_view v = declared->value();
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // A number too big for uint64_t is over the limit as well. A header that is no number at all
    // is passed over here; the loop below counts the real bytes.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > kJsonBodyLimit)) throw too_large;
  }
  // Read piece by piece, each piece checked for size and nesting before it is kept.
  std::string text;
  JsonNestingGuard nesting;
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await req.body->read_some(buf);
    if (!n) {
      // The body source may hit a limit of its own; that gets the same answer as this one.
      if (n.error().kind() == zelvora::ErrorKind::TooLarge) throw too_large;
      throw Rejection{zelvora::ErrorKind::Invalid, "Failed to buffer the request body: " + n.error().message()};
    }
    if (*n == 0) break;
    // Tested before the append, so text never grows past the limit; a body of exactly
    // kJsonBodyLimit bytes is accepted.
    if (text.size() + *n > kJsonBodyLimit) throw too_large;
    std::string_view piece(reinterpret_cast<const char*>(buf.data()), *n);
    if (!nesting.feed(piece))
      throw Rejection{zelvora::ErrorKind::Invalid, "Failed to parse the request body as JSON: nested too deeply"};
    text.append(piece);
  }
  auto parsed = parse_json(text);
  if (!parsed) throw Rejection{zelvora::ErrorKind::Invalid, "Failed to parse the request body as JSON"};
  co_return std::move(*parsed);
}

// For an object, only declared members are checked for repeats, and unknown keys are ignored. An
// array may be shorter than the member list: find reports the members beyond its end as absent.
JsonStruct::JsonStruct(const JsonBody& body, std::vector<std::string> members)
    : body_(body), members_(std::move(members)) {
  const auto& v = body_.value;
  if (v.is_object()) {
    for (const auto& m : members_)
      if (body_.duplicated_keys.count(m)) reject("duplicate field `" + m + "`");
  } else if (v.is_array()) {
    if (v.size() > members_.size()) reject("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
  } else {
    reject("invalid type: expected a struct");
  }
}

void JsonStruct::reject(std::string text) {
  throw Rejection{zelvora::ErrorKind::Unprocessable,
                  "Failed to deserialize the JSON body into the target type: " + std::move(text)};
}

// Returns a pointer into the body's document, or null when the member is absent; a JSON null is
// present and gives a non-null pointer. With members {"a", "b"} and the body ["x"], "a" is element
// 0 and "b" is absent. Names must come from the member list, since the array form finds nothing
// else.
const nlohmann::json* JsonStruct::find(const std::string& name) const {
  const auto& v = body_.value;
  if (v.is_object()) {
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
  }
  for (size_t i = 0; i < members_.size(); ++i)
    if (members_[i] == name) return i < v.size() ? &v[i] : nullptr;
  return nullptr;
}

std::string JsonStruct::required_string(const std::string& name) const {
  const auto* j = find(name);
  // reject never returns, so the lines after this test can dereference j.
  if (!j) reject("missing field `" + name + "`");
  if (!j->is_string()) reject(name + ": invalid type: expected a string");
  return j->get<std::string>();
}

std::string JsonStruct::string_or(const std::string& name, std::string def) const {
  const auto* j = find(name);
  if (!j) return def;
  if (!j->is_string()) reject(name + ": invalid type: expected a string");
  return j->get<std::string>();
}

std::optional<std::string> JsonStruct::optional_string(const std::string& name) const {
  const auto* j = find(name);
  if (!j || j->is_null()) return std::nullopt;
  if (!j->is_string()) reject(name + ": invalid type: expected a string");
  return j->get<std::string>();
}

bool JsonStruct::bool_or(const std::string& name, bool def) const {
  const auto* j = find(name);
  if (!j) return def;
  // There is no conversion: 0, 1 and "true" are refused like any other wrong type.
  if (!j->is_boolean()) reject(name + ": invalid type: expected a boolean");
  return j->get<bool>();
}

std::optional<bool> JsonStruct::optional_bool(const std::string& name) const {
  const auto* j = find(name);
  if (!j || j->is_null()) return std::nullopt;
  if (!j->is_boolean()) reject(name + ": invalid type: expected a boolean");
  return j->get<bool>();
}

std::vector<std::string> JsonStruct::required_string_array(const std::string& name) const {
  const auto* j = find(name);
  if (!j) reject("missing field `" + name + "`");
  if (!j->is_array()) reject(name + ": invalid type: expected a sequence");
  std::vector<std::string> out;
  out.reserve(j->size());
  for (const auto& e : *j) {
    // One element of another type refuses the whole body; an empty array is accepted and gives an
    // empty list.
    if (!e.is_string()) reject(name + ": invalid type: expected a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
// A separate overload because ordered_json is a type of its own: it keeps members in insertion
// order, while json sorts them by key.
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
Response json(const nlohmann::json& j) { return Response::json_text(dump(j)); }
Response json(const nlohmann::ordered_json& j) { return Response::json_text(dump(j)); }

}  // namespace zelvora_server::http
