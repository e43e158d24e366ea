/*
 * Exercises the loading of server settings: the data folder with its stored secret, the values
 * taken from environment variables with their defaults, and the file paths derived from a content
 * hash. The fixture clears the variables and names a data folder inside a temporary one. A test
 * then prepares secret.key or sets variables, calls Config::load, and compares the returned
 * settings with what is left on disk. The environment is read again at each load, so one test can
 * change a variable and load repeatedly.
 */
#include "server/core/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/testing/temp_dir.hpp"
#include "server/tests/support/local.hpp"

namespace fs = std::filesystem;
using zelvora::ErrorKind;
using zelvora_server::Config;
using zelvora_test::TempDir;
using zelvora_server::testing::read_text;

namespace {

// The stream closes when the function returns, so the text is written out before the test loads
// the folder.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class ConfigTest : public testing::Test {
 protected:
  // Environment variables belong to the whole process. A value set by an earlier test or by the
  // calling shell would otherwise replace the defaults that these tests expect.
  void SetUp() override {
    for (const char* v : {"PUBLIC_APP_URL", "FACE_THRESHOLD", "WEB_DIST", "BRIMVALENT_HUB"}) ::unsetenv(v);
  }
  TempDir tmp;
  // The parents "a" and "b" do not exist yet either, so a load has to create the whole chain of
  // folders.
  fs::path data = tmp / "a" / "b" / "data";
};

// regex_match must consume the entire string, so 64 lowercase hex digits followed by a line end do
// not pass.
bool is_new_secret(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{64}")); }

}  // namespace

TEST_F(ConfigTest, FreshFolderGetsLayoutAndOwnerOnlySecret) {
  auto cfg = Config::load(data);
  ASSERT_TRUE(cfg.ok()) << cfg.error().full();
  EXPECT_EQ(cfg->data_dir, data);
  for (const char* sub : {"originals", "thumbs", "web", "models"}) EXPECT_TRUE(fs::is_directory(data / sub)) << sub;

  EXPECT_TRUE(is_new_secret(cfg->secret)) << cfg->secret;
  EXPECT_EQ(read_text(data / "secret.key"), cfg->secret);  // no line end
  struct stat st {};
  ASSERT_EQ(::stat((data / "secret.key").c_str(), &st), 0);
  // st_mode also carries the file type, which the mask removes before the permission bits are
  // compared.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // No temporary file is left behind.
  size_t entries = std::distance(fs::directory_iterator(data), fs::directory_iterator());
  // The four subfolders and secret.key make five.
  EXPECT_EQ(entries, 5u);

  // A second load must reuse the stored secret; a new one at each start would change the value
  // under whatever depends on it.
  auto again = Config::load(data);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->secret, cfg->secret);

  EXPECT_EQ(cfg->public_app_url, "http://localhost:5173");
  EXPECT_EQ(cfg->web_dist, fs::path("web/dist"));
  EXPECT_FLOAT_EQ(cfg->face_threshold, 0.35f);
}

TEST_F(ConfigTest, StoredSecret) {
  const std::string forty = "0123456789abcdefghijABCDEFGHIJ!@#$%^&*()";
  // The shortest secret that is kept. The 31 characters with a line end also fill 32 bytes of the
  // file but are replaced, which shows that the length is measured after trimming.
  const std::string thirty_two(32, 'z');
  struct Case {
    const char* what;
    std::string content;
    std::optional<std::string> kept;  // the secret used, when the file is kept unchanged
  } cases[] = {
      {"31 characters and a line end", std::string(31, 'a') + "\n", std::nullopt},
      {"40 characters padded", "  \n" + forty + " \r\n\n", forty},
      {"exactly 32 bytes", thirty_two, thirty_two},
      {"Unicode white space trimmed", "\xC2\xA0" + thirty_two + "\xE3\x80\x80", thirty_two},
      {"only white space", "   \n", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", std::string(40, 'a') + "\xFF", std::nullopt},
      // 11 Thai letters are 33 bytes: the length rule counts bytes.
      {"Thai bytes", [] { std::string s; for (int i = 0; i < 11; ++i) s += "\xE0\xB8\x81"; return s; }(),
       [] { std::string s; for (int i = 0; i < 11; ++i) s += "\xE0\xB8\x81"; return s; }()},
  };
  // The cases share one data folder: each overwrites the secret.key left by the case before it,
  // and create_directories does nothing once the folder exists.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(data);
    write_file(data / "secret.key", c.content);
    auto cfg = Config::load(data);
    ASSERT_TRUE(cfg.ok()) << cfg.error().full();
    if (c.kept) {
      EXPECT_EQ(cfg->secret, *c.kept);
      // Trimming affects the returned value alone. The padded file must keep its white space byte
      // for byte.
      EXPECT_EQ(read_text(data / "secret.key"), c.content);
    } else {
      EXPECT_TRUE(is_new_secret(cfg->secret)) << cfg->secret;
      EXPECT_EQ(read_text(data / "secret.key"), cfg->secret);
    }
  }
}

TEST_F(ConfigTest, SecretReplacedWithOwnerOnlyModeEvenIfFileWasOpen) {
  fs::create_directories(data);
  // Five bytes are too few, so the load replaces the secret. The new file must not take over the
  // 0644 mode that is set on the old one.
  write_file(data / "secret.key", "short");
  ::chmod((data / "secret.key").c_str(), 0644);
  auto cfg = Config::load(data);
  ASSERT_TRUE(cfg.ok());
  struct stat st {};
  ASSERT_EQ(::stat((data / "secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(ConfigTest, FileSystemFailuresAreIoErrorsWithTheSystemText) {
  // The data folder is a file.
  write_file(tmp / "plain", "x");
  auto r = Config::load(tmp / "plain");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  // The system's message stands alone in the chain, without context wrapped around it.
  EXPECT_EQ(r.error().chain().size(), 1u);

  // A secret that cannot be written (secret.key is a folder, so it is unreadable and cannot be
  // replaced).
  fs::create_directories(data / "secret.key");
  auto w = Config::load(data);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), ErrorKind::Io);
  EXPECT_EQ(w.error().full(), "Is a directory");
  // Five entries again: the four subfolders, and secret.key, which is itself a folder here.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 5)
      << "the temporary secret file must not be left behind";
}

// The whole text must be a decimal number, an infinity or a plain "nan"; surrounding spaces, hex,
// commas or an unfinished exponent give the default 0.35. The range is not checked, so -2 and 100
// are accepted, while numbers too large or too small for a float become infinity or zero.
TEST_F(ConfigTest, FaceThresholdFromEnvironment) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* text;
    float want;  // NaN stands for "a NaN"
  } cases[] = {
      {"0.5", 0.5f},         {" 0.5", 0.35f},        {"0.5 ", 0.35f},     {"1e-1", 0.1f},
      {"-2", -2.0f},         {"+.5", 0.5f},          {"5.", 5.0f},        {"1.e1", 10.0f},
      {"1E+2", 100.0f},      {".", 0.35f},           {"", 0.35f},         {"e5", 0.35f},
      {"1e", 0.35f},         {"1e+", 0.35f},         {"+", 0.35f},        {"--1", 0.35f},
      {"0x1p3", 0.35f},      {"1,5", 0.35f},         {"1_0", 0.35f},      {"inf", inf},
      {"INF", inf},          {"-Infinity", -inf},    {"+iNfInItY", inf},  {"infinit", 0.35f},
      {"nan", NAN},          {"NaN", NAN},           {"-nan", NAN},       {"nan(1)", 0.35f},
      {"1e50", inf},         {"-1e50", -inf},        {"1e-50", 0.0f},     {"0.35000001", 0.35000001f},
      {"\xEF\xBC\x91", 0.35f},  // full-width digit one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ::setenv("FACE_THRESHOLD", c.text, 1);
    auto cfg = Config::load(data);
    ASSERT_TRUE(cfg.ok());
    // A NaN compares unequal to itself, so EXPECT_EQ could not succeed for these cases.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(cfg->face_threshold));
    } else {
      // Exact equality is intended. The float nearest to 0.35000001 is the one just above 0.35f,
      // so a tolerant comparison could not tell that case from the default.
      EXPECT_EQ(cfg->face_threshold, c.want);
    }
  }
  ::setenv("FACE_THRESHOLD", "0.5\xFF", 1);
  // The invalid byte rejects the whole value, although the characters before it would parse.
  EXPECT_EQ(Config::load(data)->face_threshold, 0.35f);
}

TEST_F(ConfigTest, TextSettingsFromEnvironment) {
  ::setenv("PUBLIC_APP_URL", "", 1);
  ::setenv("WEB_DIST", " /srv/web ", 1);
  auto cfg = Config::load(data);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->public_app_url, "");
  // The surrounding spaces are part of the path: text settings are not trimmed, unlike the stored
  // secret.
  EXPECT_EQ(cfg->web_dist, fs::path(" /srv/web "));

  ::setenv("PUBLIC_APP_URL", "https://example.test/\xFF", 1);
  ::setenv("WEB_DIST", "caf\xC3", 1);
  cfg = Config::load(data);
  // Values that are not valid UTF-8 count as missing, so both settings return to their defaults.
  EXPECT_EQ(cfg->public_app_url, "http://localhost:5173");
  EXPECT_EQ(cfg->web_dist, fs::path("web/dist"));

  ::setenv("PUBLIC_APP_URL", "https://gallery.example", 1);
  EXPECT_EQ(Config::load(data)->public_app_url, "https://gallery.example");
}

TEST_F(ConfigTest, DefaultHub) {
  // Searching backwards from position 0 can match at the start alone, so a result of 0 means
  // "begins with".
  EXPECT_EQ(zelvora_server::default_hub().rfind("wss://", 0), 0u);
  ::setenv("BRIMVALENT_HUB", "", 1);
  EXPECT_EQ(zelvora_server::default_hub(), "");
  ::setenv("BRIMVALENT_HUB", " ws://127.0.0.1:9 ", 1);
  EXPECT_EQ(zelvora_server::default_hub(), " ws://127.0.0.1:9 ");
  ::setenv("BRIMVALENT_HUB", "wss://\xFF", 1);
  EXPECT_EQ(zelvora_server::default_hub(), std::string(zelvora_server::core::BUILTIN_HUB));
}

TEST_F(ConfigTest, FilePaths) {
  Config cfg;
  cfg.data_dir = "rel/data";
  // Originals are spread over folders named after the first two characters of the hash, here "ab",
  // and keep the given extension. Thumbnails and web copies lie flat in their folders and end in
  // .jpg.
  const std::string hash = "ab12" + std::string(60, 'c');
  EXPECT_EQ(cfg.orig_path(hash, "png"), fs::path("rel/data/originals/ab") / (hash + ".png"));
  EXPECT_EQ(cfg.thumb_path(hash), fs::path("rel/data/thumbs") / (hash + ".jpg"));
  EXPECT_EQ(cfg.web_path(hash), fs::path("rel/data/web") / (hash + ".jpg"));
}
