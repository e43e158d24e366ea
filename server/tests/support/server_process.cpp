/*
 * Runs the real server program as a child process and observes it from outside. The constructor
 * forks and execs with the output going to a log file; wait_port then learns the port from that
 * log, and kill9 or wait_exit ends the run and reaps the child. Both reset pid_ to -1 once the
 * child is reaped, which marks that there is no process left to signal or wait for. OutsideDb
 * reads a database file through its own connection, apart from the server's.
 */
#include "server/tests/support/server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace zelvora_server::testing {

namespace fs = std::filesystem;

// An unset or empty variable and a path that does not exist give the same nullopt, so a caller can
// tell that there is no program to run.
std::optional<std::string> server_program() {
  const char* bin = std::getenv("ZV_SERVER_BIN");
  if (!bin || !*bin || !fs::exists(bin)) return std::nullopt;
  return std::string(bin);
}

ServerProcess::ServerProcess(const std::string& bin, const fs::path& data, const fs::path& inbox,
                             const std::string& event, const fs::path& log, std::optional<uint64_t> open_files,
                             uint16_t port)
    : log_(log) {
  std::vector<std::string> args = {bin, "--data", data.string(), "--import-dir", inbox.string(),
                                   "--port", std::to_string(port)};
  if (!event.empty()) args.insert(args.end(), {"--event", event});
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here on. Both are built
  // before the fork because allocating memory in the child is not async-signal-safe.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log_path = log.string();
  struct rlimit limit {};
  if (open_files) limit.rlim_cur = limit.rlim_max = rlim_t(*open_files);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (open_files && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(126);
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
}

void ServerProcess::kill9() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Waiting after the signal reaps the child, so it is gone for certain when this returns and
  // leaves no zombie.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its relatives. nullopt means
// either no child or one still running at the deadline; in the second case pid_ stays valid.
std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ServerProcess::log_text() const {
  std::ifstream f(log_);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::optional<uint16_t> ServerProcess::wait_port(std::chrono::milliseconds timeout) const {
  const std::string marker = "http://localhost:";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = log_text();
    if (size_t at = text.find(marker); at != std::string::npos) {
      const size_t end = text.find('/', at + marker.size());
      const size_t from = at + marker.size();
      // The closing slash is required because the log may be read in the middle of a write: "80"
      // could be the start of "8080/", and is then read again on the next round.
      if (end != std::string::npos) return uint16_t(std::stoi(text.substr(from, end - from)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

std::optional<uint64_t> ServerProcess::status_kib(const std::string& field) const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The colon is part of the match, so a field does not match a longer name that starts the same
    // way. For "VmRSS", a line "VmRSS: 1234 kB" gives 1234.
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream in(line.substr(field.size() + 1));
    uint64_t kib = 0;
    if (in >> kib) return kib;
  }
  return std::nullopt;
}

size_t ServerProcess::open_descriptors() const {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// A missing file, a failed query and an empty result all give 0, which suits polling before the
// server has made its tables.
int64_t OutsideDb::count(const std::string& sql) {
  if (!open()) return 0;
  auto rows = conn_->query(sql);
  if (!rows || rows->empty()) return 0;
  auto v = (*rows)[0].i64(size_t(0));
  return v ? *v : 0;
}

std::vector<db::Row> OutsideDb::query(const std::string& sql) {
  if (!open()) return {};
  auto rows = conn_->query(sql);
  // A failed statement marks the running test as failed but still returns an empty list, so the
  // test goes on.
  EXPECT_TRUE(rows.ok()) << sql;
  return rows.ok() ? *rows : std::vector<db::Row>{};
}

// The connection is opened on the first call that succeeds and then kept; after a failed attempt
// conn_ stays unset, so the next call tries again.
bool OutsideDb::open() {
  if (conn_) return true;
  if (!std::filesystem::exists(file_)) return false;
  auto c = db::Conn::open(file_);
  if (!c) return false;
  conn_ = std::move(*c);
  return true;
}

}  // namespace zelvora_server::testing
