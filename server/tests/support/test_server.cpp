#include "server/tests/support/test_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/runtime/notify.hpp"

namespace zelvora_server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string Reply::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

std::vector<std::string> Reply::all(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k == name) out.push_back(v);
  return out;
}

void run_sync(zelvora::rt::Task<void> task) {
  std::promise<void> p;
  auto f = p.get_future();
  asio::co_spawn(zelvora::rt::executor(), std::move(task), [&p](std::exception_ptr e) {
    if (e) p.set_exception(e);
    else p.set_value();
  });
  f.get();
}

TestServer::TestServer(TestServerOptions opts) {
  if (opts.data_dir) {
    data_dir_ = *opts.data_dir;
  } else {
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

Reply http_request(uint16_t port_, const std::string& method, const std::string& target, const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    req.insert(k, v);
    if (beast::iequals(k, "content-length") || beast::iequals(k, "transfer-encoding")) has_length = true;
  }
  req.body() = body;
  if (!has_length && (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT"))
    req.content_length(body.size());
  req.keep_alive(false);
  bhttp::write(sock, req);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  if (method == "HEAD") parser.skip(true);
  bhttp::read(sock, buf, parser);
  auto& res = parser.get();
  Reply r;
  r.status = res.result_int();
  r.body = res.body();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace_back(name, std::string(f.value()));
  }
  return r;
}

Reply TestServer::post_json(const std::string& target, const std::string& json,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  auto h = headers;
  h.emplace_back("content-type", "application/json");
  return request("POST", target, json, h);
}

std::string TestServer::raw(const std::string& bytes, int timeout_ms) { return raw_request(port_, bytes, timeout_ms); }

std::string raw_request(uint16_t port_, const std::string& bytes, int timeout_ms) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  // A server that refuses early may close before everything is sent; what it answered still counts.
  boost::system::error_code write_ec;
  asio::write(sock, asio::buffer(bytes), write_ec);
  std::string out;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  sock.non_blocking(true);
  while (std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    size_t n = sock.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

std::string TestServer::admin_token() {
  // The local administrator is created at the first start; its password is in local-admin.txt.
  std::ifstream in(data_dir_ / "local-admin.txt");
  std::string line;
  std::getline(in, line);
  auto sep = line.find(" / ");
  if (sep == std::string::npos) throw std::runtime_error("local-admin.txt missing or malformed");
  std::string user = line.substr(0, sep), pass = line.substr(sep + 3);
  auto r = post_json("/api/auth/login", "{\"username\":\"" + user + "\",\"password\":\"" + pass + "\"}");
  if (r.status != 200) throw std::runtime_error("admin login failed: " + r.body);
  auto cookie = r.header("set-cookie");
  auto eq = cookie.find('='), semi = cookie.find(';');
  return cookie.substr(eq + 1, semi - eq - 1);
}

Multipart& Multipart::file(const std::string& field, const std::string& filename, const std::string& content,
                           const std::string& content_type) {
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename + "\"\r\n";
  body += "Content-Type: " + content_type + "\r\n\r\n";
  body += content;
  body += "\r\n";
  return *this;
}

Multipart& Multipart::field(const std::string& name, const std::string& value) {
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
  body += value;
  body += "\r\n";
  return *this;
}

std::string Multipart::finish() {
  body += "--" + boundary + "--\r\n";
  return body;
}

}  // namespace zelvora_server::testing
