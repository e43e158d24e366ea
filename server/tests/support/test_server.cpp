/*
 * Runs the server inside the test process on the shared runtime and blocks the test's thread
 * wherever it needs a result. The constructor takes state, port and lock from the start, then
 * spawns serving with a task that ends when stop_ is notified; the end of serving arrives through
 * served_. The request helpers reach the server through port_, as an outside client would.
 */
#include "server/tests/support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>

#include <fstream>
#include <stdexcept>

#include "common/runtime/notify.hpp"
#include "server/app/server.hpp"

namespace zelvora_server::testing {

namespace asio = boost::asio;

void run_sync(zelvora::rt::Task<void> task) {
  std::promise<void> p;
  auto f = p.get_future();
  asio::co_spawn(zelvora::rt::executor(), std::move(task), [&p](std::exception_ptr e) {
    if (e) p.set_exception(e);
    else p.set_value();
  });
  // The handler refers to p on this stack, so the wait has to stay here; get() also rethrows what
  // the task threw.
  f.get();
}

TestServer::TestServer(TestServerOptions opts) {
  if (opts.data_dir) {
    data_dir_ = *opts.data_dir;
  } else {
    // Declared first in the class, own_dir_ is destroyed last, after the state and the lock that
    // belong to the folder.
    own_dir_.emplace();
    data_dir_ = own_dir_->path() / "data";
  }
  auto started = run_sync(app::start_server(data_dir_, opts.import_dir, opts.event, 0));
  if (!started) throw std::runtime_error("server start failed: " + started.error().full());
  state_ = started->state;
  port_ = started->port;
  lock_ = std::move(started->lock);
  stop_ = std::make_shared<zelvora::rt::Notify>();
  auto stop = stop_;
  // The lambda captures nothing and takes n as a parameter, because the closure is gone after this
  // statement while the coroutine frame keeps its parameters.
  auto stop_task = [](std::shared_ptr<zelvora::rt::Notify> n) -> zelvora::rt::Task<void> {
    while (!co_await n->wait_for(std::chrono::hours(1))) {
    }
  }(stop);
  auto promise = std::make_shared<std::promise<zelvora::Status>>();
  served_ = promise->get_future();
  asio::co_spawn(zelvora::rt::executor(),
                 app::serve_http(std::move(started->acceptor), started->router, std::move(stop_task)),
                 [promise](std::exception_ptr e, http::Served s) {
                   if (e) s.accepting = zelvora::Error("serve threw");
                   promise->set_value(std::move(s.accepting));
                 });
}

void TestServer::stop() {
  // The destructor calls this again after an explicit stop, when lock_ is already null.
  if (stopped_) return;
  stopped_ = true;
  stop_->notify_one();
  served_.wait();
  // As run_server ends a clean stop: the background work stops, then the lock is marked; the lock
  // goes too, so that a later server in this process may take the same folder.
  state_->tasks.cancel();
  run_sync(state_->tasks.join());
  lock_->mark_stopped();
  lock_.reset();
}

TestServer::~TestServer() { stop(); }

Reply TestServer::request(const std::string& method, const std::string& target, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  return http_request(port_, method, target, body, headers);
}

Reply TestServer::post_json(const std::string& target, const std::string& json,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  auto h = headers;
  h.emplace_back("content-type", "application/json");
  return request("POST", target, json, h);
}

std::string TestServer::raw(const std::string& bytes, int timeout_ms) { return raw_request(port_, bytes, timeout_ms); }

std::string TestServer::admin_token() {
  // The local administrator is created at the first start; its password is in local-admin.txt.
  std::ifstream in(data_dir_ / "local-admin.txt");
  std::string line;
  std::getline(in, line);
  // Split at the first separator: "ann / x / y" gives the user "ann" and the password "x / y".
  auto sep = line.find(" / ");
  if (sep == std::string::npos) throw std::runtime_error("local-admin.txt missing or malformed");
  std::string user = line.substr(0, sep), pass = line.substr(sep + 3);
  auto r = post_json("/api/auth/login", "{\"username\":\"" + user + "\",\"password\":\"" + pass + "\"}");
  if (r.status != 200) throw std::runtime_error("admin login failed: " + r.body);
  auto cookie = r.header("set-cookie");
  auto eq = cookie.find('='), semi = cookie.find(';');
  // For "sid=abc; Path=/", eq is 3 and semi is 7, so three characters from 4 give "abc"; without a
  // semicolon the length is huge and substr takes the rest.
  return cookie.substr(eq + 1, semi - eq - 1);
}

}  // namespace zelvora_server::testing
