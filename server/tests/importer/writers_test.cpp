// The probe that tells whether another program still holds a photo open for writing. It takes a
// read lease for a moment, and a writer that opens the file in that moment breaks the lease: the
// kernel then signals this process, which must survive it (the importer runs inside the server and
// inside the desktop window).
#include "server/importer/writers.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/testing/temp_dir.hpp"
#include "server/util/files.hpp"

namespace zelvora_server::importer {
namespace {

namespace fs = std::filesystem;

TEST(HeldOpenForWriting, TellsAWriterAndSurvivesOneThatOpensTheFileWhileItLooks) {
  zelvora_test::TempDir tmp;
  const fs::path file = tmp / "IMG_0001.jpg";
  ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  auto probe = [&] {
    util::Fd fd = util::Fd::open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_TRUE(fd);
    return held_open_for_writing(fd.get());
  };
  EXPECT_FALSE(probe());
  {
    util::Fd writer = util::Fd::open(file, O_WRONLY | O_CLOEXEC);
    ASSERT_TRUE(writer);
    EXPECT_TRUE(probe());
  }
  EXPECT_FALSE(probe());

  // Another process opens the file for writing over and over, as a camera's transfer tool that
  // rewrites a file might; every probe that gets its lease is a chance for that writer to break it.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t parent = ::getpid();
  const std::string path = file.native();
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Only plain system calls after fork: the test process has threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    for (bool told = false;;) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      if (!told) {
        const char one = 1;
        told = ::write(ready[1], &one, 1) == 1;
      }
    }
  }
  ::close(ready[1]);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);  // the writer is at work
  ::close(ready[0]);

  int held = 0, free = 0;
  for (int i = 0; i < 5000; ++i) ++(probe() ? held : free);
  ::kill(writer, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(writer, &status, 0), writer);
  // Still here, after probes that took the lease while the writer kept opening the file.
  EXPECT_GT(free, 0);
  EXPECT_GT(held, 0);
}

}  // namespace
}  // namespace zelvora_server::importer
