#include "agent/messages.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

namespace zelvora_agent {

using nlohmann::json;

namespace {

zelvora::Error not_req(const std::string& why) { return zelvora::Error(why + ", expected struct ReqMsg"); }

}  // namespace

std::string write_registration() { return R"({"register":1})"; }

std::string write_announcement(const std::vector<std::string>& slugs) {
  json j = json::object();
  j["announce"] = slugs;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

zelvora::Result<ReqMsg> parse_req_msg(std::string_view text) {
  json v;
  bool duplicate = false;
  try {
    // A member of the message given twice would leave it to chance which value is forwarded.
    // (Members nested inside ignored members are not the message's own and are not checked.)
    std::unordered_set<std::string> seen;
    v = json::parse(text, [&](int depth, json::parse_event_t ev, json& parsed) {
      if (ev == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
        duplicate = true;
      }
      return true;
    });
  } catch (const json::exception& e) {
    return zelvora::Error(e.what());
  }
  if (duplicate) return not_req("duplicate member");
  if (!v.is_object()) return not_req("invalid type: " + std::string(v.type_name()));
  ReqMsg m;
  for (const char* name : {"id", "method", "path"}) {
    auto it = v.find(name);
    if (it == v.end()) return not_req(std::string("missing field `") + name + "`");
    if (!it->is_string()) return not_req(std::string("invalid type for `") + name + "`");
  }
  m.id = v["id"].get<std::string>();
  m.method = v["method"].get<std::string>();
  m.path = v["path"].get<std::string>();
  auto h = v.find("headers");
  if (h == v.end()) return not_req("missing field `headers`");
  if (!h->is_array()) return not_req("invalid type for `headers`");
  for (const auto& pair : *h) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return not_req("invalid header pair");
    }
    m.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  auto b = v.find("body");
  if (b != v.end() && !b->is_null()) {
    if (!b->is_string()) return not_req("invalid type for `body`");
    m.body = b->get<std::string>();
  }
  return m;
}

std::string write_resp_msg(const RespMsg& msg) {
  // Written by hand around the body: it is Base64 (nothing to escape) and can be megabytes long,
  // which the general JSON writer would check byte by byte. Everything else goes through it.
  using ordered = nlohmann::ordered_json;
  auto text = [](const std::string& s) { return ordered(s).dump(-1, ' ', false, ordered::error_handler_t::replace); };
  ordered headers = ordered::array();
  for (const auto& [name, value] : msg.headers) headers.push_back({name, value});
  std::string out;
  out.reserve(msg.body.size() + 128);
  out += "{\"id\":";
  out += text(msg.id);
  out += ",\"status\":";
  out += std::to_string(msg.status);
  out += ",\"headers\":";
  out += headers.dump(-1, ' ', false, ordered::error_handler_t::replace);
  out += ",\"body\":";
  if (msg.body.find_first_of("\"\\") == std::string::npos &&
      std::all_of(msg.body.begin(), msg.body.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    out += '"';
    out += msg.body;
    out += '"';
  } else {
    out += text(msg.body);
  }
  out += ",\"error\":";
  out += msg.error ? text(*msg.error) : std::string("null");
  out += '}';
  return out;
}

}  // namespace zelvora_agent
