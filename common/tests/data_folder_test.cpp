// The default places: which $HOME values each program takes, and the folders under the home.
#include <gtest/gtest.h>

#include "common/data_folder.hpp"

namespace {

namespace fs = std::filesystem;
using zelvora::data_folder::Home;

TEST(DataFolder, HomeFromTheEnvironmentValue) {
  struct Case {
    const char* value;
    Home rule;
    fs::path home;
  } cases[] = {
      {"/home/photographer", Home::NonEmpty, "/home/photographer"},
      {"/home/photographer", Home::Utf8, "/home/photographer"},
      {nullptr, Home::NonEmpty, "."},
      {nullptr, Home::Utf8, "."},
      // The server takes bytes as they are; the desktop shows its folders and takes only UTF-8.
      {"/home/\xFF", Home::NonEmpty, "/home/\xFF"},
      {"/home/\xFF", Home::Utf8, "."},
      {"/home/\xE0\xB8\x81", Home::Utf8, "/home/\xE0\xB8\x81"},
      // An empty value: the server works in ".", the desktop keeps it (relative folders).
      {"", Home::NonEmpty, "."},
      {"", Home::Utf8, ""},
  };
  for (const auto& c : cases) {
    const std::string shown = c.value ? testing::PrintToString(std::string(c.value)) : "unset";
    EXPECT_EQ(zelvora::data_folder::home_from(c.value, c.rule), c.home)
        << shown << (c.rule == Home::Utf8 ? " (UTF-8 rule)" : " (non-empty rule)");
  }
}

TEST(DataFolder, FoldersUnderTheHome) {
  EXPECT_EQ(zelvora::data_folder::data("/home/p"), fs::path("/home/p/.brimvalent"));
  EXPECT_EQ(zelvora::data_folder::inbox("/home/p"), fs::path("/home/p/Pictures/Brimvalent-Inbox"));
  EXPECT_EQ(zelvora::data_folder::data("."), fs::path("./.brimvalent"));
  EXPECT_EQ(zelvora::data_folder::inbox(""), fs::path("Pictures/Brimvalent-Inbox"));
}

}  // namespace
