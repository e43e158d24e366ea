// The request headers that carry credentials: cookies, the PIN cookie's name and the bearer token.
#include "server/api/session.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace api = zelvora_server::api;
namespace http = boost::beast::http;

namespace {

http::fields headers(std::initializer_list<std::pair<std::string, std::string>> list) {
  http::fields f;
  for (const auto& [name, value] : list) f.insert(name, value);
  return f;
}

TEST(ParseCookies, OneHeader) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string value;
    Map out;
  } cases[] = {
      {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1;a=2", {{"a", "2"}}},
      {" x = y ", {{"x", "y"}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"=v", {{"", "v"}}},
      {"flag", {}},
      {"flag; a=\"q\"", {{"a", "\"q\""}}},  // nothing is unquoted
      {"a=%41", {{"a", "%41"}}},             // nor decoded
      {"a=1;;b=\t2\t", {{"a", "1"}, {"b", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(api::parse_cookies(headers({{"Cookie", c.value}})), c.out) << c.value;
}

TEST(ParseCookies, SeveralHeaders) {
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(api::parse_cookies(headers({{"cookie", "a=1; b=2"}, {"Cookie", "a=3"}})), (Map{{"a", "3"}, {"b", "2"}}));
  // A header with a byte above 126 is ignored as a whole, the others still count.
  EXPECT_EQ(api::parse_cookies(headers({{"cookie", "a=1"}, {"cookie", "b=caf\xC3\xA9; a=2"}, {"cookie", "c=3"}})),
            (Map{{"a", "1"}, {"c", "3"}}));
  EXPECT_TRUE(api::parse_cookies(headers({{"x-cookie", "a=1"}})).empty());
}

TEST(PinCookieName, Table) {
  EXPECT_EQ(api::pin_cookie_name("0190f3a2-7b1c-7def-8abc-0123456789ab"), "zvpin_0190f3a27b1c");
  EXPECT_EQ(api::pin_cookie_name("-- !! --"), "zvpin_");
  EXPECT_EQ(api::pin_cookie_name("Ab-C\xC3\xA9" "d"), "zvpin_AbCd");
}

TEST(BearerToken, Table) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> hdrs;
    std::optional<std::string> out;
  } cases[] = {
      {{{"Authorization", "Bearer abc"}}, "abc"},
      {{{"authorization", "Bearer   abc  "}}, "abc"},
      {{{"authorization", "Bearer \tabc\t"}}, "abc"},
      {{{"authorization", "bearer abc"}}, std::nullopt},
      {{{"authorization", "Token abc"}}, std::nullopt},
      {{{"authorization", "Bearer"}}, std::nullopt},
      {{{"authorization", "Bearer\tabc"}}, std::nullopt},
      // The header container trims every value as it stores it (as HTTP parsers drop trailing white
      // space), so a "Bearer " sent on the wire arrives as "Bearer" and has no token.
      {{{"authorization", "Bearer "}}, std::nullopt},
      {{{"authorization", "Bearer  \t x"}}, "x"},
      {{{"authorization", "Bearer ab\xC3\xA9"}}, std::nullopt},
      {{}, std::nullopt},
      // Only the first header is looked at.
      {{{"authorization", "Token x"}, {"authorization", "Bearer y"}}, std::nullopt},
      {{{"authorization", "Bearer x"}, {"authorization", "Bearer y"}}, "x"},
  };
  for (const auto& c : cases) {
    http::fields f;
    for (const auto& [n, v] : c.hdrs) f.insert(n, v);
    EXPECT_EQ(api::bearer_token(f), c.out) << (c.hdrs.empty() ? "(none)" : c.hdrs[0].second);
  }
}

}  // namespace
