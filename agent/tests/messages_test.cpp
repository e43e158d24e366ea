// The tunnel's messages as text: what the agent builds (registration, announcement, RespMsg) must
// be exactly what the hub expects, and only a well-formed ReqMsg may be read as a request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/base64.hpp"
#include "agent/messages.hpp"

namespace {

using zelvora_agent::ReqMsg;
using zelvora_agent::RespMsg;
using Pairs = std::vector<std::pair<std::string, std::string>>;
namespace b64 = zelvora_agent::base64;

TEST(Messages, RegistrationAndAnnouncementAreBuiltExactly) {
  EXPECT_EQ(zelvora_agent::write_registration(), R"({"register":1})");
  const struct {
    std::vector<std::string> slugs;
    const char* text;
  } cases[] = {
      {{}, R"({"announce":[]})"},
      // The manifest's order, not sorted.
      {{"b-1", "a", "c"}, R"({"announce":["b-1","a","c"]})"},
      {{"งาน-1", "q\"uote\\"}, "{\"announce\":[\"งาน-1\",\"q\\\"uote\\\\\"]}"},
      // A slug that is not UTF-8 still goes out, with the replacement character.
      {{"a\xFFz"}, "{\"announce\":[\"a\xEF\xBF\xBDz\"]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(zelvora_agent::write_announcement(c.slugs), c.text);
}

TEST(Messages, RespMsgIsWrittenInDeclaredOrderWithErrorAlwaysPresent) {
  const std::pair<RespMsg, const char*> cases[] = {
      {{"r1", 204, {}, "", std::nullopt}, R"({"id":"r1","status":204,"headers":[],"body":"","error":null})"},
      {{"r2", 502, {{"content-type", "text/plain"}}, "eA==", "x y"},
       R"({"id":"r2","status":502,"headers":[["content-type","text/plain"]],"body":"eA==","error":"x y"})"},
      {{"r3", 200, {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}}, "aGk=", std::nullopt},
       R"({"id":"r3","status":200,"headers":[["set-cookie","a=1"],["set-cookie","b=2"]],"body":"aGk=","error":null})"},
  };
  for (const auto& [msg, text] : cases) EXPECT_EQ(zelvora_agent::write_resp_msg(msg), text);
}

TEST(Messages, RespMsgTextMatchesTheGeneralJsonWriter) {
  const RespMsg cases[] = {
      {"q\"uote\\ ไทย\n", 200, {{"x-a", "v \"q\""}}, b64::encode(std::string(3000, '\xff')), std::nullopt},
      {"r", 502, {}, "not \"base64\"\x01", "line\nbreak \xC3\xA9"},
      {"", 0, {}, "", std::nullopt},
  };
  for (const auto& m : cases) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = m.id;
    j["status"] = m.status;
    j["headers"] = nlohmann::ordered_json::array();
    for (const auto& [n, v] : m.headers) j["headers"].push_back({n, v});
    j["body"] = m.body;
    j["error"] = m.error ? nlohmann::ordered_json(*m.error) : nlohmann::ordered_json(nullptr);
    EXPECT_EQ(zelvora_agent::write_resp_msg(m), j.dump());
  }
}

TEST(Messages, WellFormedReqMsgsAreReadAsSent) {
  const std::pair<const char*, ReqMsg> cases[] = {
      {R"({"id":"1","method":"POST","path":"/x","headers":[["a","b"],["a","c"]],"body":"eA==","extra":{"k":1,"k":2}})",
       {"1", "POST", "/x", {{"a", "b"}, {"a", "c"}}, "eA=="}},
      {R"({"id":"2","method":"GET","path":"/","headers":[],"body":null})", {"2", "GET", "/", {}, std::nullopt}},
      {R"({"id":"3","method":"get","path":"/e/a?x=%20","headers":[]})", {"3", "get", "/e/a?x=%20", {}, std::nullopt}},
      {R"({"id":"4","method":"PUT","path":"/u","headers":[["X-Empty",""]],"body":""})",
       {"4", "PUT", "/u", {{"X-Empty", ""}}, std::string()}},
      // What the forwarding refuses is still a request, so that it gets its 502 under its own id.
      {R"({"id":"5","method":"","path":"@evil","headers":[],"body":"aGVsbG8"})", {"5", "", "@evil", {}, "aGVsbG8"}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = zelvora_agent::parse_req_msg(text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->id, want.id);
    EXPECT_EQ(got->method, want.method);
    EXPECT_EQ(got->path, want.path);
    EXPECT_EQ(got->headers, want.headers);
    EXPECT_EQ(got->body, want.body);
  }
}

TEST(Messages, AnythingElseIsNoReqMsg) {
  const char* bad[] = {
      "hello",
      "",
      R"({"register":1})",
      R"(["id","1"])",
      R"({"method":"GET","path":"/","headers":[]})",
      R"({"id":1,"method":"GET","path":"/","headers":[]})",
      R"({"id":"1","method":"GET","path":"/"})",
      R"({"id":"1","method":"GET","path":"/","headers":{}})",
      R"({"id":"1","method":"GET","path":"/","headers":[["a"]]})",
      R"({"id":"1","method":"GET","path":"/","headers":[["a","b","c"]]})",
      R"({"id":"1","method":"GET","path":"/","headers":[["a",1]]})",
      R"({"id":"1","method":"GET","path":"/","headers":[],"body":5})",
      R"({"id":"1","id":"2","method":"GET","path":"/","headers":[]})",
  };
  for (const char* text : bad) EXPECT_FALSE(zelvora_agent::parse_req_msg(text).ok()) << text;
}

}  // namespace
