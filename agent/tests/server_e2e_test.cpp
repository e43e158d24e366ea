// End to end: the real server behind the tunnel. A guest's requests through the hub reach the
// server's /api/health and /api/manifest and come back as the server answered them directly,
// and the server's event slugs are announced. Skipped when no server binary is given (ZV_SERVER_BIN).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "agent/tests/support/local_server.hpp"
#include "agent/tests/support/runner.hpp"
#include "agent/tests/support/test_hub.hpp"
#include "common/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// The server on a port of its own choosing (--port 0: a port picked here and let go of before the
// server binds it could be taken by another test meanwhile), read from its start banner.
class ServerProcess {
 public:
  ServerProcess(const std::string& bin, const fs::path& dir) : log_(dir / "server.log") {
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "inbox");
    const std::string data = (dir / "data").string(), inbox = (dir / "inbox").string();
    const std::string port_text = "0";
    const std::string log = log_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execl(bin.c_str(), bin.c_str(), "--data", data.c_str(), "--import-dir", inbox.c_str(), "--port",
              port_text.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }

  // The port of the start banner ("API      http://localhost:<port>/api/health"), once printed.
  std::optional<unsigned short> wait_port() const {
    const std::string mark = "http://localhost:";
    for (int i = 0; i < 600; ++i) {
      std::ifstream f(log_, std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
      const size_t at = text.find(mark);
      const size_t end = at == std::string::npos ? at : text.find("/api/health", at);
      if (end != std::string::npos) return static_cast<unsigned short>(std::stoi(text.substr(at + mark.size())));
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

zelvora::Result<zelvora_agent::HttpResponse> get(const zelvora_agent::HttpClient& client, const std::string& url) {
  zelvora_agent::HttpRequest req;
  req.url = url;
  req.time_limit = 10s;
  return zv_test::run_sync(client.send(req));
}

TEST(ServerThroughTunnel, HealthAndManifestAnswerAsDirectly) {
  const char* bin = std::getenv("ZV_SERVER_BIN");
  if (!bin || !*bin || !fs::exists(bin)) GTEST_SKIP() << "no server binary (ZV_SERVER_BIN)";

  zelvora_test::TempDir tmp;
  const fs::path& dir = tmp.path();
  auto client = zelvora_agent::new_hub_client();
  ASSERT_TRUE(client.ok());
  {
    ServerProcess server(bin, dir);
    const std::optional<unsigned short> port = server.wait_port();
    ASSERT_TRUE(port) << "no start banner; the server's log:\n" << read_text(dir / "server.log");
    const std::string local = "http://localhost:" + std::to_string(*port);
    std::optional<zelvora_agent::HttpResponse> direct_health;
    for (int i = 0; i < 300 && !direct_health; ++i) {
      auto r = get(*client, local + "/api/health");
      if (r.ok() && r->status == 200) direct_health = *r;
      else std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(direct_health) << "the server did not answer /api/health; its log:\n" << read_text(dir / "server.log");
    auto direct_manifest = get(*client, local + "/api/manifest");
    ASSERT_TRUE(direct_manifest.ok());

    zv_test::TestHub hub;
    hub.serve_public();
    zelvora_agent::AgentOptions o;
    o.local = local;
    o.hub = hub.ws_base();
    o.session = zelvora_agent::HubSession{"e2e", "k"};
    zv_test::AgentRun run(o);
    ASSERT_TRUE(run.wait_statuses([](const auto& s) { return s.size() >= 2; }, 10s));
    ASSERT_EQ(run.statuses()[1], "เชื่อมต่อแล้ว (e2e)");

    // Through the tunnel each route answers exactly what the server answered directly.
    for (const auto& [path, direct] : {std::pair{"/api/health", *direct_health}, std::pair{"/api/manifest", *direct_manifest}}) {
      SCOPED_TRACE(path);
      auto tunneled = get(*client, hub.http_base() + "/t/e2e" + path);
      ASSERT_TRUE(tunneled.ok()) << tunneled.error().full();
      EXPECT_EQ(tunneled->status, direct.status);
      EXPECT_EQ(tunneled->body, direct.body);
    }
    EXPECT_EQ(direct_health->status, 200u);

    // The announced slugs are the manifest's text elements, in its order.
    const json manifest = json::parse(direct_manifest->body, nullptr, false);
    json want = json::array();
    if (manifest.is_object() && manifest.contains("slugs") && manifest["slugs"].is_array()) {
      for (const auto& v : manifest["slugs"]) if (v.is_string()) want.push_back(v);
    }
    auto slugs = zv_test::run_sync(zelvora_agent::fetch_slugs(*client, local + "/"));
    EXPECT_EQ(json(slugs), want);
  }
}

}  // namespace
