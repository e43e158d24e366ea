/*
 * Talks HTTP to a loopback server over plain blocking sockets and parses the answers itself, so
 * tests see what was really sent. http_request() and raw_request() each open a ClientConn for a
 * single exchange, while a ClientConn held by a test can carry several requests in turn. Incoming
 * bytes collect in buf_ through fill(); read_reply() and read_chunked() consume exactly one
 * response from its front, unless the body runs to the close, and leave the rest for the next
 * call. An answer cut short yields status 0, which http_request() turns into an exception.
 */
#include "server/tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/tests/support/local.hpp"

namespace zelvora_server::testing {

namespace {

std::string lower(std::string s) {
  // The cast matters: std::tolower() is undefined for the negative values a plain char may hold.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string& s) {
  const size_t from = s.find_first_not_of(" \t");
  if (from == std::string::npos) return "";
  // For " 42 " the first kept character is at 1 and the last at 2, so the length is 2 - 1 + 1 = 2.
  // Blanks inside the value stay.
  return s.substr(from, s.find_last_not_of(" \t") - from + 1);
}

}  // namespace

// The comparison is exact and read_reply() stores names in lower case, so ask for "set-cookie",
// not "Set-Cookie". A missing header and an empty one look the same here.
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

Reply http_request(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  ClientConn c(port, std::chrono::seconds(120));
  const std::string where = "127.0.0.1:" + std::to_string(port);
  if (!c.connected()) throw std::runtime_error("cannot connect to " + where);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + where + "\r\n";
  // A caller that passes its own length or transfer coding keeps it untouched, so a test can send
  // a chunked body or a length that does not match.
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    const std::string name = lower(k);
    if (name == "content-length" || name == "transfer-encoding") has_length = true;
  }
  if (!has_length && (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT"))
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Asking the server to close also ends a body that comes with neither a length nor chunks, which
  // read_reply() reads up to the close.
  req += "Connection: close\r\n\r\n" + body;
  // A server that answers early may close before everything is sent; its answer still counts.
  c.send(req);
  Reply r = c.read_reply(method == "HEAD");
  if (r.status == 0) throw std::runtime_error("no whole answer from " + where + " to " + method + " " + target);
  return r;
}

std::string raw_request(uint16_t port, const std::string& bytes, int timeout_ms) {
  ClientConn c(port);
  if (!c.connected()) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  // A server that refuses early may close before everything is sent; what it answered still counts.
  c.send(bytes);
  std::string out;
  char buf[65536];
  // The deadline covers the whole exchange. Each wait gets just the time that is left, so a server
  // trickling bytes cannot stretch it by restarting the clock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !c.readable_within(left)) break;
    // Reading from the socket directly, past buf_, loses nothing, because this connection never
    // calls fill().
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Names and file names go into the header as they are, so they must hold no quotes or line breaks.
// Returning *this lets parts be chained.
Multipart& Multipart::file(const std::string& field, const std::string& filename, const std::string& content,
                           const std::string& content_type) {
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename + "\"\r\n";
  body += "Content-Type: " + content_type + "\r\n\r\n";
  body += content;
  // This CRLF belongs to the delimiter that follows, not to the content, so the receiver gets the
  // content back byte for byte.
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

// Call it once, after the last part: it changes body itself, and a second call would append
// another closing delimiter.
std::string Multipart::finish() {
  body += "--" + boundary + "--\r\n";
  return body;
}

ClientConn::ClientConn(uint16_t port, std::chrono::seconds timeout, int receive_buffer, const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Has to come before connect(), since the TCP handshake fixes the window scaling that the buffer
  // size decides.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (!from.empty()) {
    // The port stays 0, so the kernel picks a free one and just the source address is fixed.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // inet_pton() returns 1 only for a well-formed address. The socket is closed by hand before
    // the throw, because a constructor that throws never gets its destructor run.
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect from " + from);
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection does not throw; it is kept for connected(), which callers have to ask.
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // Set after connect(), so the timeouts bound later reads and writes. A read that times out
  // returns -1, which fill() reports just like a close.
  timeval tv{time_t(timeout.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

ClientConn::~ClientConn() {
  if (fd_ >= 0) ::close(fd_);
}

// False may come after part of the bytes went out, so the connection is not fit for another
// request then.
bool ClientConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// Looks at the socket alone: bytes already taken into buf_ do not count. A close or an error also
// makes it true.
bool ClientConn::readable_within(std::chrono::milliseconds d) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, int(d.count())) > 0;
}

bool ClientConn::closed_within(std::chrono::milliseconds d) {
  if (!readable_within(d)) return false;
  char c;
  // Peeking leaves a byte that did arrive in place, so the answer can still be read afterwards.
  return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
}

Reply ClientConn::read_reply(bool head_only) {
  size_t head_end;
  while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return Reply{};
  const std::string head = buf_.substr(0, head_end);
  buf_.erase(0, head_end + 4);
  // The shortest usable status line, "HTTP/1.1 200", has 12 characters, with the code at positions
  // 9 to 11. The check keeps substr() from reaching past the end.
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return Reply{};
  const int status = std::stoi(head.substr(9, 3));
  Reply r;
  // Optional, because a length of 0 means an empty body right away, while no length at all means
  // reading until the close.
  std::optional<size_t> length;
  bool chunked = false;
  for (size_t at = head.find("\r\n"); at != std::string::npos;) {
    const size_t next = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    const size_t colon = line.find(':');
    const std::string name = lower(line.substr(0, colon));
    const std::string value = colon == std::string::npos ? "" : trimmed(line.substr(colon + 1));
    if (name == "content-length") length = std::stoul(value);
    if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) chunked = true;
    r.headers.emplace_back(name, value);
    at = next;
  }
  // A HEAD answer, and 1xx, 204 and 304, have no body whatever their headers say.
  if (head_only || status / 100 == 1 || status == 204 || status == 304) {
  } else if (chunked) {
    // Chunks are tried before the length, as HTTP gives Transfer-Encoding precedence when both are
    // present.
    if (!read_chunked(r.body)) return Reply{};
  } else if (length) {
    while (buf_.size() < *length)
      if (!fill()) return Reply{};
    r.body = buf_.substr(0, *length);
    buf_.erase(0, *length);
  } else {  // the body runs until the server closes
    while (fill()) {
    }
    r.body = std::move(buf_);
    // A moved-from string has an unspecified value, so it is cleared before buf_ is used again.
    buf_.clear();
  }
  // The status is set last: the early returns above hand back an empty Reply, so a nonzero status
  // means the answer was read to its end.
  r.status = status;
  return r;
}

// Traced on "4\r\nWiki\r\n0\r\n\r\n": size 4 waits for 6 bytes, appends "Wiki" and drops its CRLF
// as well; then size 0 leads to the trailers, where the empty line ends the body.
bool ClientConn::read_chunked(std::string& body) {
  for (;;) {
    size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos)
      if (!fill()) return false;
    // Sizes are hexadecimal, so "1a" means 26 bytes.
    const size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);  // stops at a ";" extension
    buf_.erase(0, eol + 2);
    if (size == 0) {  // trailers, up to an empty line
      for (;;) {
        while ((eol = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return false;
        buf_.erase(0, eol + 2);
        // An end of line at position 0 is the empty line. It has been erased by now, so buf_
        // starts at the next response.
        if (eol == 0) return true;
      }
    }
    // The 2 extra bytes are the CRLF after the data; without waiting for them, the erase below
    // could leave part of it to be read as a size line.
    while (buf_.size() < size + 2)
      if (!fill()) return false;
    body.append(buf_, 0, size);
    buf_.erase(0, size + 2);
  }
}

Reply ClientConn::request(const std::string& method, const std::string& target, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST without a body still announces a length of 0, so the server need not guess whether one
  // follows.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (!send(req)) return Reply{};
  // The answer to a HEAD request may carry the length a GET would have, and waiting for that many
  // bytes would run into the timeout.
  return read_reply(method == "HEAD");
}

// Blocks until something arrives and appends it, so callers loop until buf_ holds what they look
// for. False stands for a close, an error or a timeout alike.
bool ClientConn::fill() {
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf_.append(chunk, size_t(n));
  return true;
}

AdminEvent sign_in_and_create_event(ClientConn& c, const std::filesystem::path& data, const std::string& title) {
  std::string note;
  // Polls for the note, as the server may still be starting; an empty text counts as not there
  // yet.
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
  // Keeps "name=value" and drops attributes such as Path, which a Cookie header does not carry.
  // Without a ";" the whole value is kept.
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  auto created = c.request("POST", "/api/events", nlohmann::json{{"title", title}}.dump(),
                           {{"content-type", "application/json"}, {"cookie", cookie}});
  if (created.status != 200) {
    ADD_FAILURE() << "event creation: " << created.status << " " << created.body;
    return {};
  }
  const auto event = nlohmann::json::parse(created.body);
  // The creation answer must hold both members as strings; get() throws for another type.
  return {cookie, event["id"].get<std::string>(), event["upload_token"].get<std::string>()};
}

}  // namespace zelvora_server::testing
