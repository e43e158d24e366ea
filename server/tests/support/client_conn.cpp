/*
 * Plays an HTTP client over one blocking loopback socket, so a test can send bytes piecemeal and
 * watch how the server reacts. Received bytes pass through fill() into buf_, from which
 * read_reply() cuts one response at a time; what follows it stays buffered for the next reply on
 * the same connection. request() joins sending and reading, and sign_in_and_create_event() makes
 * two such requests in order, since the cookie from the sign-in must accompany the event creation.
 */
#include "server/tests/support/client_conn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include <gtest/gtest.h>

#include "server/tests/support/local.hpp"

namespace zelvora_server::testing {

ClientConn::ClientConn(uint16_t port, std::chrono::seconds timeout, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The receive buffer is set before connect(), because TCP settles its window scaling during the
  // handshake.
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
    // One call may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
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
  // Poll also wakes at the end of the stream, so one byte is peeked at to tell the cases apart: 0
  // or less means closed or failed, while a real byte stays queued for read_reply().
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
  // `at` stands on the CRLF before a header line and `next` on the one after it. The last line has
  // no CRLF left in head, so it runs to the end and stops the loop.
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
  // The note may not be written yet when the test starts: up to 300 tries, 100 ms apart, give it
  // about 30 s.
  for (int i = 0; i < 300 && (note = read_text(data / "local-admin.txt")).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  note = note.substr(0, note.find('\n'));
  // The first line reads "name / password": in "admin / pw" sep is 5 and the password starts at 8.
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
  return {cookie, nlohmann::json::parse(created.body)};
}

}  // namespace zelvora_server::testing
