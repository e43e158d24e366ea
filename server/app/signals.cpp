#include "server/app/signals.hpp"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "common/runtime/notify.hpp"

namespace zelvora_server::app {

namespace asio = boost::asio;
using zelvora::rt::Task;

namespace {
// The process-wide listener for SIGINT and SIGTERM. Once installed it stays: later signals are
// taken (and ignored) instead of ending the process.
struct SignalHub {
  asio::signal_set set{zelvora::rt::io()};
  std::mutex m;
  std::vector<std::shared_ptr<zelvora::rt::Notify>> waiting;
  bool installed = false;
  boost::system::error_code install_error;

  void arm() {
    set.async_wait([this](boost::system::error_code ec, int) {
      if (ec == asio::error::operation_aborted) return;
      std::vector<std::shared_ptr<zelvora::rt::Notify>> w;
      {
        std::lock_guard lk(m);
        w.swap(waiting);
      }
      for (auto& n : w) n->notify_one();
      arm();
    });
  }
};
SignalHub& signal_hub() {
  static auto* hub = new SignalHub();
  return *hub;
}

// A stop asked for from inside the process. Kept apart from the hub so that asking builds no
// runtime when no server ever ran; once asked, it stays asked: a server still starting stops as
// soon as it would serve.
struct StopRequest {
  std::mutex m;
  bool requested = false;
  std::vector<std::shared_ptr<zelvora::rt::Notify>> waiting;
};
StopRequest& stop_request() {
  static auto* request = new StopRequest();
  return *request;
}
}  // namespace

void request_shutdown() {
  auto& request = stop_request();
  std::vector<std::shared_ptr<zelvora::rt::Notify>> w;
  {
    std::lock_guard lk(request.m);
    request.requested = true;
    w.swap(request.waiting);
  }
  for (auto& n : w) n->notify_one();
}

Task<void> shutdown_signal() {
  auto me = std::make_shared<zelvora::rt::Notify>();
  {
    auto& request = stop_request();
    std::lock_guard lk(request.m);
    if (request.requested) co_return;
    request.waiting.push_back(me);
  }
  auto& hub = signal_hub();
  bool sigterm_failed = false;
  {
    std::lock_guard lk(hub.m);
    if (!hub.installed) {
      hub.installed = true;
      boost::system::error_code ec;
      hub.set.add(SIGTERM, ec);
      if (ec) sigterm_failed = true;
      boost::system::error_code ec2;
      hub.set.add(SIGINT, ec2);
      hub.install_error = ec ? ec : ec2;
      hub.arm();
    }
    hub.waiting.push_back(me);
  }
  if (sigterm_failed) {
    // Without a SIGTERM listener the server cannot be stopped cleanly: serving ends at once.
    std::fprintf(stderr, "install SIGTERM handler\n");
    co_return;
  }
  if (hub.install_error) co_return;  // no SIGINT listener: counts as a received signal
  while (!co_await me->wait_for(std::chrono::hours(24))) {
  }
}

}  // namespace zelvora_server::app
