// The handlers read the request, call their module and answer: they hold no SQL statement and reach
// no database connection of their own, so that a statement, its rule and its tests live in one
// module. Read from the sources, as the build's include check reads their includes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace fs = std::filesystem;

namespace {

TEST(Handlers, HoldNoStatementAndReachNoDatabase) {
  const char* source = std::getenv("ZV_SOURCE_DIR");
  ASSERT_TRUE(source && *source) << "ZV_SOURCE_DIR is not set (ctest sets it)";
  const fs::path dir = fs::path(source) / "server" / "api";
  // A statement begins a string literal's text (or follows a "(" within it); the database is
  // reached through the pool or the db:: types.
  const std::regex statement(R"re("\s*\(?\s*(SELECT|INSERT|UPDATE|DELETE|REPLACE|WITH)\s)re");
  const std::regex database(R"(\bpool\s*->|\bdb::|\bsqlite3_)");
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const fs::path& path = entry.path();
    if (path.extension() != ".cpp" && path.extension() != ".hpp") continue;
    ++files;
    std::ifstream in(path);
    std::string line;
    for (size_t n = 1; std::getline(in, line); ++n) {
      const std::string where = path.filename().string() + ":" + std::to_string(n) + ": " + line;
      EXPECT_FALSE(std::regex_search(line, statement)) << "a statement in a handler: " << where;
      EXPECT_FALSE(std::regex_search(line, database)) << "a handler reaches the database: " << where;
    }
  }
  EXPECT_GT(files, 0u) << dir;
}

}  // namespace
