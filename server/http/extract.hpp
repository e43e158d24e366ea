// Extractors: typed reads of the query string and of JSON bodies, with the refusals every route
// shares. A refusal is thrown as a Rejection and answered as plain text before the handler's own
// work goes on:
//   query string: 400 when it cannot be decoded, when a declared key is given twice, or when a
//                 declared integer is not a whole decimal number (undeclared keys are ignored);
//   JSON body:    415 without a JSON content type, 413 over the JSON body limit (told from the
//                 declared length before anything is read, or while reading), 400 when it is not
//                 JSON or nests deeper than the nesting limit, 422 when it does not fit the declared
//                 members (missing, wrong type, given twice, or an array longer than the member
//                 list).
// A JSON body may be an object, or an array holding the values in the declared member order.
//
// JSON bodies are read and refused by their own small limits, not the upload limit: building a
// document costs many times the size of its text, and these routes answer anyone. Both limits are
// checked while the body arrives, before any document is built, so a parse is always small and
// never holds a connection's event loop for long.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/http/message.hpp"

namespace zelvora_server::http {

class Query {
 public:
  enum class Type { Str, I64 };
  struct Field {
    std::string name;
    Type type;
  };
  // Throws Rejection (400) as described above.
  static Query parse(const Request& req, const std::vector<Field>& fields);

  std::optional<std::string> str(const std::string& name) const;
  std::optional<int64_t> i64(const std::string& name) const;

 private:
  std::map<std::string, std::string> values_;
};

// Splits a query string into decoded (key, value) pairs in order; nothing for undecodable text.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query_pairs(std::string_view q);

// The largest JSON body any route takes. The biggest real one is a guest's download of chosen
// photos: at most 200 photo ids of 36 characters, about 8 KB written out; sign-in, set-up, PIN and
// event bodies are a few short texts. 64 KiB leaves eight times that room (and thousands of
// characters for a title or a password), yet keeps the document built from it small.
inline constexpr uint64_t kJsonBodyLimit = 64 * 1024;
// The deepest nesting of arrays and objects taken. Real bodies nest two levels (an object holding
// a list); a deep stack of brackets is an attack on the parser, not a request.
inline constexpr size_t kJsonMaxDepth = 32;

// Follows the nesting of a JSON text as it arrives, piece by piece, without building anything:
// brackets inside strings do not count. Malformed text is left for the parser to refuse.
class JsonNestingGuard {
 public:
  explicit JsonNestingGuard(size_t max_depth = kJsonMaxDepth) : max_(max_depth) {}
  // False once the text has gone deeper than the limit (and from then on).
  bool feed(std::string_view piece);

 private:
  size_t max_;
  size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool too_deep_ = false;
};

struct JsonBody {
  nlohmann::json value;
  std::set<std::string> duplicated_keys;  // top-level object keys that appeared more than once
};

// Reads and parses the body (415 / 413 / 400 as above).
Task<JsonBody> read_json(Request& req);
// Parses a JSON text, recording duplicated top-level keys; nothing when it is not JSON or nests
// deeper than the nesting limit.
std::optional<JsonBody> parse_json(std::string_view text);

class JsonStruct {
 public:
  // `members` in declaration order (used for the array form). Throws 422 when the body is neither
  // an object nor an array, when a declared member is duplicated, or when the array is too long.
  JsonStruct(const JsonBody& body, std::vector<std::string> members);

  // A required string: 422 when absent or not a string.
  std::string required_string(const std::string& name) const;
  // A string that takes `def` when absent; null or another type is a 422.
  std::string string_or(const std::string& name, std::string def) const;
  // A string where absent and null both mean "not given".
  std::optional<std::string> optional_string(const std::string& name) const;
  bool bool_or(const std::string& name, bool def) const;
  std::optional<bool> optional_bool(const std::string& name) const;
  // A required array of strings.
  std::vector<std::string> required_string_array(const std::string& name) const;

 private:
  const nlohmann::json* find(const std::string& name) const;
  [[noreturn]] static void reject(std::string text);

  const JsonBody& body_;
  std::vector<std::string> members_;
};

// A compact JSON text (invalid UTF-8 in strings replaced, never thrown).
std::string dump(const nlohmann::json& j);
std::string dump(const nlohmann::ordered_json& j);
Response json(const nlohmann::json& j);
Response json(const nlohmann::ordered_json& j);

}  // namespace zelvora_server::http
