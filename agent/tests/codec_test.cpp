// Address forms and the strict Base64 codec: small pure functions whose edge cases decide whether
// a tunnel connects at all or a body arrives intact.
#include <gtest/gtest.h>

#include <string>

#include "agent/base64.hpp"
#include "agent/hub.hpp"
#include "agent/text.hpp"

namespace {

using zelvora_agent::ws_to_http;
using zelvora_agent::ws_url;
namespace b64 = zelvora_agent::base64;

struct AddressCase {
  const char* in;
  const char* http;
  const char* ws;
};

TEST(Addresses, SchemesSwapOnceAndTrailingSlashesGo) {
  const AddressCase cases[] = {
      {" wss://hub.example/tunnel// ", "https://hub.example/tunnel", "wss://hub.example/tunnel"},
      {"ws://hub.example", "http://hub.example", "ws://hub.example"},
      {"https://hub.example/", "https://hub.example", "wss://hub.example"},
      {"http://hub.example/", "http://hub.example", "ws://hub.example"},
      {"wss://hub.example", "https://hub.example", "wss://hub.example"},
      // Case-sensitive: an upper-case scheme is left alone.
      {"HTTPS://hub.example", "HTTPS://hub.example", "HTTPS://hub.example"},
      {"hub.example/", "hub.example", "hub.example"},
      {"/", "", ""},
      {"", "", ""},
      // Only the beginning is replaced; the rest of the address is never touched.
      {"ws://x/ws://y", "http://x/ws://y", "ws://x/ws://y"},
      {"http://x/https://y/", "http://x/https://y", "ws://x/https://y"},
      // Unicode white space (no-break space, ideographic space, line separator) is trimmed too.
      {"\xC2\xA0\xE3\x80\x80wss://h\xE2\x80\xA8", "https://h", "wss://h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws_to_http(c.in), c.http) << "ws_to_http of '" << c.in << "'";
    EXPECT_EQ(ws_url(c.in), c.ws) << "ws_url of '" << c.in << "'";
  }
}

TEST(Addresses, ShownWithoutTheSecretsTheyMayCarry) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://hub.example/r/connect/t1?token=SECRET", "wss://hub.example/r/connect/t1"},
      {"hub.example.invalid/r/connect/t1?token=SECRET", "hub.example.invalid/r/connect/t1"},
      {"https://hub.example/r/line/poll?state=SECRET#x", "https://hub.example/r/line/poll"},
      {"https://user:SECRET@hub.example/r/login", "https://hub.example/r/login"},
      {"user:SECRET@hub.example", "hub.example"},
      {"http://localhost:8080/e/a@b/", "http://localhost:8080/e/a@b/"},
      {"http://localhost:8080", "http://localhost:8080"},
  };
  for (const auto& [in, shown] : cases) EXPECT_EQ(zelvora_agent::text::url_for_display(in), shown) << in;
}

TEST(Base64, EncodesWithStandardAlphabetAndPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"hello", "aGVsbG8="},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(b64::encode(bytes), text);
    auto back = b64::decode(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string bytes;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (size_t cut = 0; cut < 4; ++cut) {
    std::string b = bytes.substr(cut);
    auto back = b64::decode(b64::encode(b));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, b);
  }
}

TEST(Base64, RejectsAnythingButCanonicalStandardText) {
  const char* bad[] = {
      "aGVsbG8",     // final "=" left out
      "aGVsbG8==",   // one "=" too many
      "Zg=",         // short padding
      "Zh==",        // unused bits set: not the canonical form of "f"
      "Zm9=",        // likewise for two bytes
      "Zm9v\n",      // line break
      "Zm 9v",       // blank
      "-_-_",        // URL-safe alphabet
      "Zg==Zg==",    // padding inside the text
      "=Zg=",
      "====",
  };
  for (const char* text : bad) {
    auto r = b64::decode(text);
    EXPECT_FALSE(r.ok()) << "accepted '" << text << "'";
    if (!r.ok()) {
      EXPECT_NE(r.error().message().find("base64"), std::string::npos);
    }
  }
}

}  // namespace
