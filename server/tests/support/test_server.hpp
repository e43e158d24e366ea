// A real server on a loopback port for tests, run in this process on the real runtime, with a
// fresh data folder, and a small blocking HTTP client to talk to it.
//
//   TestServer srv;                           // starts on an ephemeral port, no import folder
//   auto r = srv.get("/api/health");          // r.status, r.body, r.headers
//   auto r2 = srv.request("POST", "/api/auth/login", R"({"username":"a","password":"b"})",
//                         {{"content-type", "application/json"}});
//   srv.raw("GET / HTTP/1.1\r\n\r\n")          // raw bytes in, everything until close out
//
// The destructor stops the server as run_server ends a clean stop: the requests drain, the
// background work is stopped and waited for, the data folder is marked cleanly stopped and its
// lock let go of, so that a later TestServer in this process may start on the same folder.
#pragma once

#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime/notify.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/core/state.hpp"
#include "server/tests/support/http_client.hpp"
#include "server/util/error.hpp"

namespace zelvora_server::app {
class DataLock;
}

namespace zelvora_server::testing {

// A fresh temporary folder, removed by the destructor.
using zelvora_test::TempDir;

struct TestServerOptions {
  std::optional<std::filesystem::path> data_dir;    // default: a fresh temporary folder
  std::optional<std::filesystem::path> import_dir;  // default: none
  std::optional<std::string> event;
};

class TestServer {
 public:
  TestServer() : TestServer(TestServerOptions{}) {}
  explicit TestServer(TestServerOptions opts);
  ~TestServer();

  uint16_t port() const { return port_; }
  const StatePtr& state() const { return state_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                const std::vector<std::pair<std::string, std::string>>& headers = {});
  Reply get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return request("GET", target, "", headers);
  }
  // JSON body with content-type application/json.
  Reply post_json(const std::string& target, const std::string& json,
                  const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Sends raw bytes and returns all bytes received until the server closes or `timeout_ms` passes.
  std::string raw(const std::string& bytes, int timeout_ms = 3000);

  // Signs in as a new first administrator when none exists, else with the local administrator of
  // local-admin.txt; returns the "Bearer <token>"-ready token of a web session.
  std::string admin_token();

  // Stops serving (as a signal would) and waits; called by the destructor.
  void stop();

 private:
  std::optional<TempDir> own_dir_;
  std::filesystem::path data_dir_;
  StatePtr state_;
  std::shared_ptr<app::DataLock> lock_;
  uint16_t port_ = 0;
  std::shared_ptr<zelvora::rt::Notify> stop_;
  std::future<zelvora::Status> served_;
  bool stopped_ = false;
};

// Runs an awaitable on the runtime and blocks the calling (test) thread until it completes.
template <class T>
T run_sync(zelvora::rt::Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  boost::asio::co_spawn(zelvora::rt::executor(), std::move(task), [&p](std::exception_ptr e, T v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v));
  });
  return f.get();
}
void run_sync(zelvora::rt::Task<void> task);

}  // namespace zelvora_server::testing
