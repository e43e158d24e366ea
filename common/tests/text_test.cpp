// The shared text helpers: strict UTF-8 decoding, the replacement of invalid sequences, the
// White_Space table and trimming. The server and the agent both stand on these, so each rule is
// pinned here by its edge cases.
#include <gtest/gtest.h>

#include <string>

#include "common/text.hpp"

namespace {

namespace text = zelvora::text;

const std::string kReplacement = "\xEF\xBF\xBD";

std::string shown(const std::string& s) { return testing::PrintToString(s); }

TEST(Utf8, DecodesOneCharacterAndSaysHowFarItWent) {
  struct Case {
    std::string s;
    char32_t c;
    size_t next;
  } cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9z", 0xE9, 2},
      {"\xE0\xB8\x81", 0xE01, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // Each failure moves one byte on, whatever the sequence's length.
      {"\xC0\xAF", text::INVALID_CHAR, 1},          // overlong
      {"\xED\xA0\x80", text::INVALID_CHAR, 1},      // surrogate
      {"\xF4\x90\x80\x80", text::INVALID_CHAR, 1},  // above U+10FFFF
      {"\xE0\xB8", text::INVALID_CHAR, 1},          // truncated
      {"\xE0\xB8" "a", text::INVALID_CHAR, 1},      // broken by a non-continuation byte
      {"\x80", text::INVALID_CHAR, 1},
      {"\xFF", text::INVALID_CHAR, 1},
  };
  for (const auto& c : cases) {
    size_t i = 0;
    EXPECT_EQ(text::decode_utf8(c.s, i), c.c) << shown(c.s);
    EXPECT_EQ(i, c.next) << shown(c.s);
  }
}

TEST(Utf8, InvalidBytesCountAsOneCharacterEach) {
  EXPECT_EQ(text::char_count("a\xFF" "b"), 3u);
  EXPECT_EQ(text::char_count("\xE0\xB8"), 2u);
  EXPECT_EQ(text::first_chars("\xE0\xB8" "a", 1), "\xE0");
  EXPECT_EQ(text::first_chars("\xC3\xA9\xFF" "a", 2), "\xC3\xA9\xFF");
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSequenceOnce) {
  const std::string r = kReplacement;
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain \xC3\xA9\xE0\xB8\x81\xF0\x9F\x98\x80", "plain \xC3\xA9\xE0\xB8\x81\xF0\x9F\x98\x80"},
      {"\xFF", r},
      {"a\xC3", "a" + r},
      {"\xC3\xA9\xC3", "\xC3\xA9" + r},
      // A prefix that could still have begun a valid sequence is one replacement...
      {"\xE2\x82" "a", r + "a"},
      {"\xF0\x9F\x98" "a", r + "a"},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", r + "\xF0\x9F\x98\x80"},
      // ...but a second byte that no valid sequence has there ends it after the first byte.
      {"\xE0\x80\xAF", r + r + r},          // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xC0\xAF", r + r},
      {"\x80\x80", r + r},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(text::utf8_lossy(in), out) << shown(in);
    EXPECT_EQ(text::is_valid_utf8(in), in == out) << shown(in);
  }
}

TEST(WhiteSpace, ExactlyTheCodePointsWithTheProperty) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                             0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t others[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x1FFF,
                             0x200B, 0x2027, 0x202A, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF,
                             text::INVALID_CHAR};
  for (char32_t c : spaces) EXPECT_TRUE(text::is_unicode_space(c)) << std::hex << uint32_t(c);
  for (char32_t c : others) EXPECT_FALSE(text::is_unicode_space(c)) << std::hex << uint32_t(c);
}

TEST(WhiteSpace, TrimmingTakesWhiteSpaceOnlyAndNeverInvalidBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0\xE3\x80\x80wss://h\xE2\x80\xA8", "wss://h"},
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"a b", "a b"},
      {"\xE2\x80\x8B" "a\xE2\x80\x8B", "\xE2\x80\x8B" "a\xE2\x80\x8B"},  // zero-width space is kept
      // A lone 0x85 or 0xA0 byte is not U+0085 or U+00A0.
      {"\x85" "a\xA0", "\x85" "a\xA0"},
      {" \xFF ", "\xFF"},
      {"a\xE3\x80", "a\xE3\x80"},  // a truncated ideographic space stays
      // White space right after a broken sequence goes; the broken bytes stay.
      {"\xE2\x80\xC2\x85", "\xE2\x80"},
      {"a\xF0\xE2\x80\x80", "a\xF0"},
      {"\xC2\x85\x80", "\x80"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(text::trim_view(in), out) << shown(in);
    EXPECT_EQ(text::trim(in), out) << shown(in);
  }
}

TEST(Ascii, LowercasesLettersOnlyAndStripsTrailingSlashes) {
  const std::pair<std::string, std::string> lower[] = {
      {"Content-TYPE", "content-type"}, {"@[`{AZ", "@[`{az"}, {"\xC3\x80" "B", "\xC3\x80" "b"}, {"", ""}};
  for (const auto& [in, out] : lower) EXPECT_EQ(text::ascii_lower(in), out) << in;
  const std::pair<std::string, std::string> slashes[] = {
      {"https://h/a//", "https://h/a"}, {"/", ""}, {"", ""}, {"a/b", "a/b"}};
  for (const auto& [in, out] : slashes) EXPECT_EQ(text::strip_trailing_slashes(in), out) << in;
}

TEST(Unicode, TrimCountAndPrefix) {
  EXPECT_EQ(text::trim("\xE3\x80\x80 ab c\xC2\xA0\n"), "ab c");
  EXPECT_EQ(text::trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is kept
  EXPECT_EQ(text::trim(" \t "), "");
  EXPECT_EQ(text::trim("a\xFF "), "a\xFF");

  const std::string thai = "\xE0\xB8\x81\xE0\xB8\x82\xE0\xB8\x84";  // three Thai letters
  EXPECT_EQ(text::char_count(thai), 3u);
  EXPECT_EQ(text::char_count("a\xF0\x9F\x98\x80" "b"), 3u);
  EXPECT_EQ(text::first_chars(thai, 2), thai.substr(0, 6));
  EXPECT_EQ(text::first_chars(thai, 10), thai);
  EXPECT_EQ(text::first_chars("a\xF0\x9F\x98\x80" "b", 2), "a\xF0\x9F\x98\x80");
}

TEST(Unicode, ValidUtf8) {
  struct Case {
    std::string s;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xE0\xB8\x81", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE0\xB8", false},          // truncated
      {"\x80", false},              // stray continuation
      {"a\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::is_valid_utf8(c.s), c.ok) << testing::PrintToString(c.s);
}

}  // namespace
