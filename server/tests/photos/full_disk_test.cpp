// A deletion on a full disk, the moment a photographer deletes an old event: the data folder on a
// small ext4 file system that this test makes (a loop device; it is skipped where it cannot be
// mounted), filled up to a few blocks or to the last one. The deletion must give back the space of
// what it freed, or fail with its rows and files still together; either way the books balance.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/tests/support/event_fixture.hpp"
#include "server/tests/support/photos_fixture.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "server/util/crypto.hpp"

using namespace zelvora_server;
using namespace zelvora_server::testing;
namespace fs = std::filesystem;

namespace {

// A small ext4 file system mounted for as long as this lives; `ok()` false where it cannot be.
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, int megabytes) : image_(dir / "disk.img"), mount_(dir / "mnt") {
    if (::geteuid() != 0) return;
    fs::create_directories(mount_);
    const std::string make = "truncate -s " + std::to_string(megabytes) + "M '" + image_.string() +
                             "' && mkfs.ext4 -q -F -m 0 -N 4096 '" + image_.string() + "' >/dev/null 2>&1 && mount -o loop '" +
                             image_.string() + "' '" + mount_.string() + "' >/dev/null 2>&1";
    mounted_ = std::system(make.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) (void)std::system(("umount -l '" + mount_.string() + "'").c_str());
  }
  bool ok() const { return mounted_; }
  const fs::path& path() const { return mount_; }

  uint64_t free_bytes() const {
    struct statvfs st {};
    ::statvfs(mount_.c_str(), &st);
    return uint64_t(st.f_bavail) * st.f_frsize;
  }

  // Writes a filler file until the disk is full, then gives back `leave` bytes of it.
  void fill(const fs::path& filler, uint64_t leave) const {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<char> block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::fsync(fd);
    ::close(fd);
    if (leave > 0) {
      const uintmax_t size = fs::file_size(filler);
      fs::resize_file(filler, size > leave ? size - leave : 0);
    }
    ::sync();
  }

 private:
  fs::path image_, mount_;
  bool mounted_ = false;
};

std::string content_of(int i) { return "photo " + std::to_string(i) + " " + std::string(16000, char('a' + i % 26)); }

std::string hash_of(const std::string& content) {
  return util::blake3_hex({reinterpret_cast<const uint8_t*>(content.data()), content.size()});
}

// Every stored file under the store's folders.
std::vector<fs::path> stored_files(const fs::path& data) {
  std::vector<fs::path> out;
  for (const char* folder : {"originals", "web", "thumbs"})
    for (const auto& e : fs::recursive_directory_iterator(data / folder))
      if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

TEST(FullDisk, AnEventDeletionFreesItsSpaceOrKeepsRowsAndFilesTogether) {
  constexpr int kPhotos = 300, kShared = 50;
  struct Case {
    const char* name;
    uint64_t left_free;
  } cases[] = {{"a few blocks free", 16 * 1024}, {"no block free", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SmallDisk disk(dir.path(), 24);
    if (!disk.ok()) GTEST_SKIP() << "no small file system can be mounted here (needs root and loop devices)";
    const fs::path data = disk.path() / "data";
    std::optional<TestServer> srv(TestServerOptions{data, std::nullopt, std::nullopt});
    const TestEvent a = insert_event(*srv), b = insert_event(*srv);
    for (int i = 0; i < kPhotos; ++i) {
      const std::string content = content_of(i), hash = hash_of(content);
      insert_photo(*srv, a.id, [&](TestPhoto& p) { p.orig_hash = hash; });
      if (i < kShared) insert_photo(*srv, b.id, [&](TestPhoto& p) { p.orig_hash = hash; });
      put_original(*srv, hash, "jpg", content);
      put_web(*srv, hash, std::string(8000, 'w'));
      put_thumb(*srv, hash, std::string(2000, 't'));
    }
    (void)admin_token(*srv);
    disk.fill(disk.path() / "filler", c.left_free);
    const uint64_t free_before = disk.free_bytes();

    const Reply r = srv->request("DELETE", "/api/events/" + a.id, "", bearer(admin_token(*srv)));
    const Config& cfg = srv->state()->config;
    if (r.status == 200) {
      EXPECT_TRUE(wait_until([&] { return query_int(*srv, "SELECT COUNT(*) FROM store_removals") == 0; }));
      for (int i = 0; i < kPhotos; ++i) {
        const std::string hash = hash_of(content_of(i));
        const bool shared = i < kShared;
        for (const fs::path& f : {cfg.orig_path(hash, "jpg"), cfg.web_path(hash), cfg.thumb_path(hash)})
          ASSERT_EQ(fs::exists(f), shared) << f;
        if (shared) EXPECT_EQ(read_file(cfg.orig_path(hash, "jpg")).size(), content_of(i).size());
      }
      // The originals alone are over 16 KB each.
      EXPECT_GE(disk.free_bytes(), free_before + uint64_t(kPhotos - kShared) * 16000);
    } else {
      // Refused: every row and every file still there.
      EXPECT_EQ(query_int(*srv, "SELECT COUNT(*) FROM photos WHERE event_id = ?1", a.id), kPhotos);
      EXPECT_EQ(stored_files(data).size(), size_t(kPhotos) * 3);
    }
    // The first case must show the deletion itself: there is room for its transaction.
    if (c.left_free > 0) EXPECT_EQ(r.status, 200) << r.body;

    // A clean restart: every stored file is named by a photo.
    srv.reset();
    fs::remove(disk.path() / "filler");
    srv.emplace(TestServerOptions{data, std::nullopt, std::nullopt});
    EXPECT_TRUE(wait_until([&] { return query_int(*srv, "SELECT COUNT(*) FROM store_removals") == 0; }));
    const size_t photos_left = size_t(query_int(*srv, "SELECT COUNT(*) FROM photos"));
    const size_t contents_left = photos_left == kPhotos + kShared ? kPhotos : kShared;
    EXPECT_EQ(stored_files(data).size(), contents_left * 3);
    srv.reset();
  }
}

}  // namespace
