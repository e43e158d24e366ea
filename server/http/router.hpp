// The route table: method + path pattern → handler, with one fallback for GET and HEAD.
//
// Patterns are made of "/"-separated segments: a literal, "{name}" for exactly one non-empty
// segment, or "{*name}" (last) for the non-empty rest of the path. Parameters are percent-decoded;
// one that does not decode to valid UTF-8 makes the request a 400.
//
// Method rules:
//  - a GET route also answers HEAD (same status and headers, no body);
//  - a path that matches a pattern but none of its methods answers 405 with an `allow` header
//    listing the pattern's methods in the order they were added, HEAD right after GET, joined
//    by commas without spaces ("GET,HEAD,POST"), and an empty body;
//  - a path that no pattern matches goes to the fallback for GET and HEAD, and answers 405 with
//    "allow: GET,HEAD" for any other method. A trailing slash is part of the path, so
//    "/api/events/" is not "/api/events" and goes to the fallback.
//
// Thread-safety: build the router once, then dispatch from any number of connections at once.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/http/message.hpp"

namespace zelvora_server::http {

using Handler = std::function<Task<Response>(Request&)>;

class Router {
 public:
  Router& route(beast_http::verb method, std::string pattern, Handler handler);
  Router& get(std::string pattern, Handler h) { return route(beast_http::verb::get, std::move(pattern), std::move(h)); }
  Router& post(std::string pattern, Handler h) { return route(beast_http::verb::post, std::move(pattern), std::move(h)); }
  Router& patch(std::string pattern, Handler h) { return route(beast_http::verb::patch, std::move(pattern), std::move(h)); }
  Router& del(std::string pattern, Handler h) { return route(beast_http::verb::delete_, std::move(pattern), std::move(h)); }
  Router& fallback(Handler h);
  // How errors become replies: called with an exception that escaped a handler, a reader's
  // Rejection included (the statuses of error kinds are the HTTP layer's table, api/error.hpp).
  // A reply answers the request; nothing lets the exception go on, as it does without a hook.
  using ErrorReply = std::function<std::optional<Response>(std::exception_ptr)>;
  Router& on_error(ErrorReply reply);

  // What dispatch decided, before running anything.
  struct Match {
    const Handler* handler = nullptr;  // null: answer `refusal`
    Response refusal;
    std::map<std::string, std::string> params;
  };
  Match match(beast_http::verb method, std::string_view path) const;

  // Matches, runs the handler and turns an error the hook answers into the reply. HEAD requests
  // run the GET handler; the caller drops the body.
  Task<Response> dispatch(Request& req) const;

 private:
  struct Segment {
    enum Kind { Literal, Param, Rest } kind;
    std::string text;  // literal text or parameter name
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<std::pair<beast_http::verb, Handler>> methods;
    int literals = 0;  // more literal segments win when two patterns match
  };
  static bool matches(const Route& r, const std::vector<std::string_view>& parts,
                      std::map<std::string, std::string>* params, bool* bad_param);

  std::vector<Route> routes_;
  Handler fallback_;
  ErrorReply on_error_;
};

// Percent-decodes a path segment or query component; '+' is a space only when plus_is_space.
// Returns nothing for an invalid escape or a result that is not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space);

}  // namespace zelvora_server::http
