// The stored extension of a photo file: which names are accepted and what they are stored as, with
// the Unicode characters that lowercase to look like an accepted extension refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/photos/photos.hpp"

using zelvora_server::photos::normalize_ext;

TEST(NormalizeExt, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> out;
  } cases[] = {
      {"IMG_0001.JPEG", "jpg"},
      {"a.Png", "png"},
      {"archive.tar.webp", "webp"},
      {"x.JpG", "jpg"},
      {"photo.gif", std::nullopt},
      {"photo.", std::nullopt},
      {"jpg", "jpg"},
      {"photo.jpg.gif", std::nullopt},
      {"photo.jpg ", std::nullopt},
      {"", std::nullopt},
      // Unicode lowercasing: none of these becomes an accepted extension. KELVIN SIGN is the one
      // character that lowercases to plain ASCII ("k"); LONG S is already lowercase and only
      // case-folds to "s"; U+0130 lowercases to "i" plus a combining dot; full-width letters stay
      // full-width.
      {"a.\xE2\x84\xAApg", std::nullopt},
      {"a.web\xC5\xBF", std::nullopt},
      {"a.\xC4\xB0pg", std::nullopt},
      {"a.\xEF\xBC\xAA\xEF\xBC\xB0\xEF\xBC\xA7", std::nullopt},
      {"a.jpg\xCC\x87", std::nullopt},
      {"\xFF\xFE.png", "png"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_ext(c.name), c.out) << c.name;
}
