#include "server/tests/support/pipeline_fixture.hpp"
#include "server/util/crypto.hpp"
#include "server/util/error.hpp"
#include "server/util/ids.hpp"
#include "server/util/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace util = zelvora_server::util;

TEST(Slugify, Table) {
  const std::string letters45 = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrs";
  const std::string letters39 = letters45.substr(0, 39);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Hello, World!  ", "hello-world"},
      {"a-b c", "ab-c"},
      {"\xC3\x9Cn\xC3\xAF" "code caf\xC3\xA9", "ncode-caf"},                       // Ünïcode café
      {"\xE0\xB8\x87\xE0\xB8\xB2\xE0\xB8\x99\xE0\xB9\x81\xE0\xB8\x95\xE0\xB9\x88\xE0\xB8\x87", "event"},  // Thai only
      {"!!! ???", "event"},
      {"", "event"},
      {"ABC" + letters45, ("abc" + letters45).substr(0, 40)},
      {letters45, letters45.substr(0, 40)},
      {letters39 + " x", letters39 + "-"},
      // Separators are Unicode white space: NBSP, ideographic space, tab and line breaks split...
      {"a\xC2\xA0" "b\xE3\x80\x80" "c\td\ne", "a-b-c-d-e"},
      // ...but a zero-width space is not white space, so it joins.
      {"a\xE2\x80\x8B" "b", "ab"},
      // A word without letters or digits adds no separator.
      {"Ann & Bob 2024", "ann-bob-2024"},
      // Bytes that are not UTF-8 are dropped like any other non-alphanumeric character.
      {"caf\xFF" "e \xC3 x", "cafe-x"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::slugify(c.in), c.out) << c.in;
}

TEST(Describe, NamesTheErrorsKindAndWholeChainNotAnAnswer) {
  using zelvora::Error;
  struct Case {
    Error error;
    std::string described;
  } cases[] = {
      {Error::invalid("huge.jpg ใหญ่เกิน 400MB"), R"(Invalid("huge.jpg ใหญ่เกิน 400MB"))"},
      {Error::too_large("part is too large"), R"(TooLarge("part is too large"))"},
      {Error::not_found("photo not found").context("loading photo"), R"(NotFound("loading photo: photo not found"))"},
      // The failures keep what the client is never told: the causes and the library's text.
      {Error::io("Not a directory").context("storing p.jpg"), R"(Io("storing p.jpg: Not a directory"))"},
      {Error::database("FOREIGN KEY constraint failed").context("inserting photo"),
       R"(Database("inserting photo: FOREIGN KEY constraint failed"))"},
      {Error::busy("database is locked", 5), R"(Busy("database is locked"))"},
      {Error::unavailable("not ready"), R"(Unavailable("not ready"))"},
      {Error::unauthorized("no"), R"(Unauthorized("no"))"},
      {Error::forbidden("no"), R"(Forbidden("no"))"},
      {Error::conflict("taken"), R"(Conflict("taken"))"},
      {Error("job failed", zelvora::ErrorKind::Join), R"(Join("job failed"))"},
      {Error("boom").context("outer"), R"(Other("outer: boom"))"},
      // Quoted as JSON; bytes that are not UTF-8 are replaced.
      {Error::invalid("say \"x\"\n caf\xFF"), "Invalid(\"say \\\"x\\\"\\n caf\xEF\xBF\xBD\")"},
  };
  zelvora_server::testing::DiagCapture diag;
  for (const auto& c : cases) EXPECT_EQ(util::describe(c.error), c.described) << c.error.full();
  // Reporting is the caller's: a description emits nothing of its own.
  EXPECT_TRUE(diag.events().empty());
}

TEST(Hashes, Blake3AndKeyedHash) {
  const std::string abc = "abc";
  EXPECT_EQ(util::blake3_hex({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()}),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  const std::string joined = "secret|1234";
  EXPECT_EQ(util::keyed_hash("secret", "1234"),
            util::blake3_hex({reinterpret_cast<const uint8_t*>(joined.data()), joined.size()}));
  EXPECT_EQ(util::keyed_hash("x|y", ""), util::keyed_hash("x", "y|"));
  EXPECT_NE(util::keyed_hash("s", "1234"), util::keyed_hash("s", "1235"));
}

TEST(Hex, Bytes) {
  const uint8_t b[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(util::hex(std::span<const uint8_t>(b)), "000fa0ff");
  EXPECT_EQ(util::hex(std::span<const uint8_t>()), "");
}

TEST(Random, TokenAndSuffix) {
  std::string t1 = util::random_token(), t2 = util::random_token();
  EXPECT_TRUE(std::regex_match(t1, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(t1, t2);

  EXPECT_EQ(util::random_suffix(0), "");
  std::string s = util::random_suffix(4000);
  ASSERT_EQ(s.size(), 4000u);
  std::set<char> seen(s.begin(), s.end());
  // Every character is from the alphabet, and with 4000 draws every one of the 31 appears (the
  // chance that one is missing is below 1e-50).
  EXPECT_EQ(seen, std::set<char>(util::SUFFIX_ALPHABET.begin(), util::SUFFIX_ALPHABET.end()));
}

TEST(NewId, FormatAndTimestamp) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  int64_t before = util::now_ms();
  std::string id = util::new_id();
  int64_t after = util::now_ms();
  ASSERT_TRUE(std::regex_match(id, shape)) << id;
  std::string ts_hex = id.substr(0, 8) + id.substr(9, 4);
  int64_t ts = std::stoll(ts_hex, nullptr, 16);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
}

TEST(NewId, StrictlyIncreasingAcrossThreads) {
  // Far more ids than milliseconds pass, so most share their millisecond with others.
  constexpr int THREADS = 8, PER_THREAD = 20000;
  std::vector<std::vector<std::string>> ids(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      ids[t].reserve(PER_THREAD);
      for (int i = 0; i < PER_THREAD; ++i) ids[t].push_back(util::new_id());
    });
  }
  for (auto& th : threads) th.join();

  std::vector<std::string> all;
  for (const auto& v : ids) {
    for (size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]);
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "duplicate id";
  for (const auto& id : {all.front(), all.back()}) {
    EXPECT_EQ(id[14], '7');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  }
}

TEST(ConstantTimeEqual, Basics) {
  EXPECT_TRUE(util::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(util::constant_time_equal("abc", "abd"));
  EXPECT_FALSE(util::constant_time_equal("abc", "ab"));
  EXPECT_TRUE(util::constant_time_equal("", ""));
}
