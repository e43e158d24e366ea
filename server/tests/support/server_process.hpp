// The server program (ZV_SERVER_BIN) run as a child process on its own data folder and inbox, with
// its output appended to a log file, for tests that need a process of its own: killed in the
// middle of work, started under resource limits, or measured from outside.
//
//   ServerProcess srv(bin, data, inbox, "", log);   // --port 0
//   auto port = srv.wait_port();                   // read from the start banner in the log
//   srv.status_kib("VmRSS");                       // from /proc/<pid>/status
//   srv.wait_exit(10s);                            // the wait status of a program that ends
//
// The destructor kills the process (SIGKILL) and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "server/db/conn.hpp"

namespace zelvora_server::testing {

// The program to start, or nothing when the build has none (tests then skip).
std::optional<std::string> server_program();

class ServerProcess {
 public:
  // `open_files`: the soft and hard open-file limit to start the program with; `port`: the port
  // to ask for (0: any free one).
  ServerProcess(const std::string& bin, const std::filesystem::path& data, const std::filesystem::path& inbox,
                const std::string& event, const std::filesystem::path& log,
                std::optional<uint64_t> open_files = std::nullopt, uint16_t port = 0);
  ~ServerProcess() { kill9(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void kill9();
  pid_t pid() const { return pid_; }
  std::string log_text() const;
  // The port of the start banner, once it has been printed.
  std::optional<uint16_t> wait_port(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // A "<field>: <n> kB" line of /proc/<pid>/status (VmRSS, VmHWM), in KiB.
  std::optional<uint64_t> status_kib(const std::string& field) const;
  // Descriptors the process has open.
  size_t open_descriptors() const;
  // The wait status (see waitpid) once the process has ended on its own, or nothing if it is still
  // running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

// The server's database read from outside, as another process would. Until the file exists, counts
// are 0 and queries give no rows; a failing query is a test failure.
class OutsideDb {
 public:
  explicit OutsideDb(std::filesystem::path file) : file_(std::move(file)) {}
  int64_t count(const std::string& sql);
  std::vector<db::Row> query(const std::string& sql);

 private:
  bool open();
  std::filesystem::path file_;
  std::unique_ptr<db::Conn> conn_;
};

}  // namespace zelvora_server::testing
