// Tunnelled request latency and throughput: the same requests sent straight to a server and
// through the agent and a loopback hub (guest → hub → WebSocket → agent → server and back), in one
// run. Prints requests per second and p50/p99 latency for each, and the tunnel's overhead factor.
//
// Targets: a stand-in HTTP server in this process (GET /api/health, and a 500 KB file), and, when
// ZV_SERVER_BIN names the real server binary, that server's /api/health as well.
//
// Usage: tunnel_bench [requests per case, default 2000]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/http_client.hpp"
#include "agent/tests/support/local_server.hpp"
#include "agent/tests/support/runner.hpp"
#include "agent/tests/support/test_hub.hpp"
#include "agent/tuning.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The zero defaults also stand for a run without one successful request; only failures is filled
// in then.
struct Stats {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  size_t failures = 0;
};

// `clients` coroutines, each sending its share of `n` GETs one after another.
Stats measure(const zelvora_agent::HttpClient& client, const std::string& url, size_t n, size_t clients,
              size_t expect_size) {
  // The loop runs on this one thread, so the coroutines share lat and failures without a lock.
  asio::io_context ctx;
  std::vector<double> lat;
  lat.reserve(n);
  size_t failures = 0;
  // Captures by reference, and each coroutine keeps using this closure after its first suspension.
  // Both hold because ctx.run() returns only when all workers are done, before the locals go.
  auto worker = [&](size_t count) -> asio::awaitable<void> {
    for (size_t i = 0; i < count; ++i) {
      zelvora_agent::HttpRequest req;
      req.url = url;
      req.time_limit = 30s;
      const auto t0 = Clock::now();
      auto r = co_await client.send(std::move(req));
      const auto t1 = Clock::now();
      // ok() has to be tested first, as r-> asserts a value. A failed request leaves no latency
      // sample, but the time it took still counts in secs and so lowers req/s.
      if (!r.ok() || r->status != 200 || r->body.size() != expect_size) {
        ++failures;
        continue;
      }
      lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  };
  const auto start = Clock::now();
  // Integer division drops the remainder: 2000 requests over 8 clients are 250 each, while 50 over
  // 8 are 6 each, 48 in all.
  for (size_t c = 0; c < clients; ++c) asio::co_spawn(ctx, worker(n / clients), asio::detached);
  ctx.run();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  Stats s;
  s.failures = failures;
  if (lat.empty()) return s;
  std::sort(lat.begin(), lat.end());
  s.rps = static_cast<double>(lat.size()) / secs;
  // Percentiles are read straight from the sorted samples without interpolation: of 2000 samples,
  // p50 is index 1000 and p99 is index 1980.
  s.p50_us = lat[lat.size() / 2];
  s.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  return s;
}

// Both factors are arranged so that above 1 means the tunnel is slower: p50 is tunnel over direct
// (100 us against 250 us prints x2.50), req/s is direct over tunnel (8000 against 4000 prints
// x2.00).
void report(const char* name, size_t clients, const Stats& direct, const Stats& tunnel) {
  std::printf("%-28s clients=%zu  direct: %9.0f req/s  p50 %8.1f us  p99 %8.1f us | tunnel: %9.0f req/s  p50 %8.1f us  p99 %8.1f us | p50 x%.2f  req/s x%.2f%s\n",
              name, clients, direct.rps, direct.p50_us, direct.p99_us, tunnel.rps, tunnel.p50_us, tunnel.p99_us,
              tunnel.p50_us / direct.p50_us, direct.rps / tunnel.rps,
              (direct.failures || tunnel.failures) ? "  (FAILURES)" : "");
  if (direct.failures || tunnel.failures) {
    std::printf("  failures: direct %zu, tunnel %zu\n", direct.failures, tunnel.failures);
  }
}

struct Target {
  std::string name;
  std::string local;  // base address
  std::string path;
  // The exact body size an answer must have, or measure() counts it as a failure; run() also picks
  // the number of requests by it.
  size_t size;
};

int run(size_t n) {
  std::string file(500 * 1024, '\0');
  // The fixed seed gives the same bytes in every run, and random content leaves compression
  // nothing to gain.
  std::mt19937 rng(7);
  for (auto& c : file) c = static_cast<char>(rng());
  const std::string health = R"({"ok":true})";
  // The handler refers to file and health, which are declared before the server and so outlive it.
  zv_test::LocalServer standin([&](const zv_test::SeenRequest& req) {
    if (req.target == "/api/health") return zv_test::Reply{200, {{"Content-Type", "application/json"}}, health, {}};
    if (req.target == "/file") return zv_test::Reply{200, {{"Content-Type", "image/jpeg"}}, file, {}};
    if (req.target == "/api/manifest") return zv_test::Reply{200, {}, R"({"slugs":[]})", {}};
    return zv_test::Reply{404, {}, "", {}};
  });

  std::vector<Target> targets = {
      {"stand-in GET /api/health", standin.base(), "/api/health", health.size()},
      {"stand-in GET 500 KB file", standin.base(), "/file", file.size()},
  };

  // The real server, when given.
  pid_t server = -1;
  fs::path dir;
  if (const char* bin = std::getenv("ZV_SERVER_BIN"); bin && *bin && fs::exists(bin)) {
    // The process id in the name keeps benchmarks running side by side out of each other's
    // folders.
    dir = fs::temp_directory_path() / ("zv-tunnel-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "inbox");
    const unsigned short port = zv_test::unused_port();
    // All strings for the child are built before the fork, because allocating memory is not
    // async-signal-safe.
    const std::string data = (dir / "data").string(), inbox = (dir / "inbox").string();
    const std::string port_text = std::to_string(port), log = (dir / "server.log").string();
    server = ::fork();
    if (server == 0) {
      // Only async-signal-safe calls between fork and exec.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execl(bin, bin, "--data", data.c_str(), "--import-dir", inbox.c_str(), "--port", port_text.c_str(),
              static_cast<char*>(nullptr));
      // Reached only when execl fails. _Exit skips the exit handlers and stdio buffers the child
      // inherited from the parent.
      std::_Exit(127);
    }
    const std::string base = "http://localhost:" + std::to_string(port);
    auto probe = zelvora_agent::new_hub_client();
    std::string body;
    // Polls until the first 200 answer, with up to 300 pauses of 100 ms, so 30 s plus the
    // requests' own time. The body of that answer sets the size expected later.
    for (int i = 0; i < 300; ++i) {
      zelvora_agent::HttpRequest req;
      req.url = base + "/api/health";
      auto r = zv_test::run_sync(probe->send(req));
      if (r.ok() && r->status == 200) {
        body = r->body;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (body.empty()) {
      std::fprintf(stderr, "the server at %s did not answer; see %s\n", base.c_str(), (dir / "server.log").c_str());
    } else {
      targets.push_back({"server GET /api/health", base, "/api/health", body.size()});
    }
  } else {
    std::printf("(ZV_SERVER_BIN not set: measuring the stand-in server only)\n");
  }

  auto client = zelvora_agent::new_hub_client();
  if (!client.ok()) return 1;
  std::printf("requests per case: %zu\n", n);
  for (const auto& t : targets) {
    // Each target gets its own hub and agent. The agent is declared last, so it is destroyed
    // before the hub it connects to.
    zv_test::TestHub hub;
    hub.serve_public();
    zelvora_agent::AgentOptions o;
    o.local = t.local;
    o.hub = hub.ws_base();
    o.session = zelvora_agent::HubSession{"bench", "k"};
    zelvora_agent::tuning::Tunnel tuning;
    tuning.console = [](const std::string&) {};
    zv_test::AgentRun agent(o, tuning);
    // Holds the measurements back until the agent has given two statuses, so that connecting is
    // not timed.
    if (!agent.wait_statuses([](const auto& s) { return s.size() >= 2; }, 10s)) {
      std::fprintf(stderr, "the agent did not connect\n");
      return 1;
    }
    // Large bodies get a tenth of the requests but at least 50: with 2000 asked for, the
    // 512000-byte file is fetched 200 times; with 100, it is 50 times.
    const size_t count = t.size > 100000 ? std::max<size_t>(n / 10, 50) : n;
    const std::string direct_url = t.local + t.path;
    const std::string tunnel_url = hub.http_base() + "/t/bench" + t.path;
    measure(*client, direct_url, 50, 1, t.size);  // warm-up: connections open, caches filled
    measure(*client, tunnel_url, 50, 1, t.size);
    for (size_t clients : {size_t(1), size_t(8)}) {
      Stats direct = measure(*client, direct_url, count, clients, t.size);
      Stats tunnel = measure(*client, tunnel_url, count, clients, t.size);
      report(t.name.c_str(), clients, direct, tunnel);
    }
  }

  // The check matters because server stays -1 when none was started, and kill(-1) would signal
  // every process it may. Waiting for the exit comes before deleting the folder the server works
  // in; the error_code overload keeps a failed delete from throwing.
  if (server > 0) {
    ::kill(server, SIGTERM);
    int status = 0;
    ::waitpid(server, &status, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // strtoul gives 0 for text that is not a number, so such an argument falls back to 2000 just as
  // 0 does.
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  return run(n == 0 ? 2000 : n);
}
