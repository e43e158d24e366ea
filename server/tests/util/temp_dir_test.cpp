// The tests' temporary folders: each one new, empty and its own, and gone with everything in it
// when the test lets go of it.
#include "common/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

#include "server/tests/support/pipeline_fixture.hpp"

namespace fs = std::filesystem;

namespace {

// Fills the folder with a file and a nested folder holding another.
void fill(const fs::path& dir) {
  std::ofstream(dir / "a.txt") << "x";
  fs::create_directories(dir / "sub" / "deeper");
  std::ofstream(dir / "sub" / "deeper" / "b.bin") << "y";
}

struct Case {
  const char* name;
  std::function<std::unique_ptr<zelvora_test::TempDir>()> make;
  fs::path base;
};

}  // namespace

TEST(TempDir, NewEmptyUniqueAndRemovedWithItsContents) {
  const fs::path shm = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path tmp = fs::temp_directory_path();
  const Case cases[] = {
      {"system temporary folder", [] { return std::make_unique<zelvora_test::TempDir>(); }, tmp},
      {"given base", [&] { return std::make_unique<zelvora_test::TempDir>(tmp); }, tmp},
      {"memory folder", [] { return std::make_unique<zelvora_server::testing::MemoryDir>(); }, shm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = c.make();
    auto second = c.make();
    const fs::path a = first->path(), b = second->path();
    EXPECT_NE(a, b);
    EXPECT_TRUE(fs::equivalent(a.parent_path(), c.base)) << a;
    ASSERT_TRUE(fs::is_directory(a));
    EXPECT_TRUE(fs::is_empty(a));
    EXPECT_EQ(*first / "sub", a / "sub");

    fill(a);
    first.reset();
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::is_directory(b)) << "removing one folder left the other alone";
  }
}

TEST(TempDir, AMissingBaseFailsAtOnce) {
  zelvora_test::TempDir dir;
  EXPECT_THROW(zelvora_test::TempDir(dir / "not-there"), std::runtime_error);
}
