#include "server/tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/tests/support/local.hpp"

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


ClientConn::ClientConn(uint16_t port, std::chrono::seconds timeout, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  timeval tv{time_t(timeout.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

ClientConn::~ClientConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool ClientConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

bool ClientConn::readable_within(std::chrono::milliseconds d) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, int(d.count())) > 0;
}

bool ClientConn::closed_within(std::chrono::milliseconds d) {
  if (!readable_within(d)) return false;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
}

Reply ClientConn::read_reply() {
  Reply r;
  size_t head_end;
  while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return r;
  std::string head = buf_.substr(0, head_end);
  buf_.erase(0, head_end + 4);
  r.status = std::stoi(head.substr(9, 3));
  size_t length = 0;
  for (size_t at = head.find("\r\n"); at != std::string::npos;) {
    size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon), value = line.substr(colon + 2);
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") length = std::stoul(value);
    r.headers.emplace_back(name, value);
    at = next;
  }
  while (buf_.size() < length)
    if (!fill()) return Reply{};
  r.body = buf_.substr(0, length);
  buf_.erase(0, length);
  return r;
}

Reply ClientConn::request(const std::string& method, const std::string& target, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (!send(req)) return Reply{};
  return read_reply();
}

bool ClientConn::fill() {
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf_.append(chunk, size_t(n));
  return true;
}

AdminEvent sign_in_and_create_event(ClientConn& c, const std::filesystem::path& data, const std::string& title) {
  std::string note;
  for (int i = 0; i < 300 && (note = read_text(data / "local-admin.txt")).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  note = note.substr(0, note.find('\n'));
  const auto sep = note.find(" / ");
  if (sep == std::string::npos) {
    ADD_FAILURE() << "no local administrator in " << data;
    return {};
  }
  auto login = c.request("POST", "/api/auth/login",
                         nlohmann::json{{"username", note.substr(0, sep)}, {"password", note.substr(sep + 3)}}.dump(),
                         {{"content-type", "application/json"}});
  if (login.status != 200) {
    ADD_FAILURE() << "sign-in: " << login.status << " " << login.body;
    return {};
  }
  const std::string set_cookie = login.header("set-cookie");
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  auto created = c.request("POST", "/api/events", nlohmann::json{{"title", title}}.dump(),
                           {{"content-type", "application/json"}, {"cookie", cookie}});
  if (created.status != 200) {
    ADD_FAILURE() << "event creation: " << created.status << " " << created.body;
    return {};
  }
  const auto event = nlohmann::json::parse(created.body);
  return {cookie, event["id"].get<std::string>(), event["upload_token"].get<std::string>()};
}

}  // namespace zelvora_server::testing
