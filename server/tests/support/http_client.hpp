// Small blocking HTTP clients for tests that talk to a server on loopback, without the server's
// own headers: one request per connection, raw bytes, a connection played byte by byte, and
// multipart bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvora_server::testing {

struct Reply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names lower-cased

  std::string header(const std::string& name) const;           // first value or ""
  std::vector<std::string> all(const std::string& name) const;  // every value
};

// One request on a new connection to 127.0.0.1:<port> (Connection: close). Throws when it cannot
// connect or the connection ends before a whole answer.
Reply http_request(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
                   const std::vector<std::pair<std::string, std::string>>& headers = {});
// Sends raw bytes and returns all bytes received until the server closes or `timeout_ms` passes;
// throws when it cannot connect.
std::string raw_request(uint16_t port, const std::string& bytes, int timeout_ms = 3000);

// A multipart/form-data body builder.
struct Multipart {
  std::string boundary = "----zvtestboundary7MA4YWxkTrZu0gW";
  std::string body;
  Multipart& file(const std::string& field, const std::string& filename, const std::string& content,
                  const std::string& content_type = "application/octet-stream");
  Multipart& field(const std::string& name, const std::string& value);
  std::string finish();  // appends the closing delimiter and returns the body
  std::string content_type() const { return "multipart/form-data; boundary=" + boundary; }
};

// One client connection to a server on loopback, with plain blocking calls, for tests that play a
// client byte by byte (half-sent heads, trickled bodies, answers left unread) and watch from
// outside what the server does with it.
//
//   ClientConn c(port);
//   c.send("GET /api/health HTTP/1.1\r\nHost: localhost\r\n");   // half a request
//   c.closed_within(5000ms);                                      // did the server let go?
//   auto r = ClientConn(port).request("GET", "/api/health");      // r.status 0: no answer
//
// Requests on one connection keep it alive. Reads and writes give up after `timeout` (60 s).
class ClientConn {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes, when not the system's default (a small
  // one makes the server's writes stall as soon as the client stops reading). `from`: the loopback
  // address the connection comes from ("127.0.0.2"; all of 127.0.0.0/8 is this machine), when not
  // 127.0.0.1: for tests of what the server keeps per client address.
  explicit ClientConn(uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(60), int receive_buffer = 0,
                      const std::string& from = "");
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // False once the server has closed or reset the connection.
  bool send(std::string_view bytes);
  bool readable_within(std::chrono::milliseconds d);
  // Whether the server closes the connection within `d` (without sending anything first).
  bool closed_within(std::chrono::milliseconds d);

  // One response (its body by length, in chunks, or up to the close; none when `head_only`);
  // status 0 when the connection ends first.
  Reply read_reply(bool head_only = false);
  Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  bool fill();
  bool read_chunked(std::string& body);

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// An event made through the admin API by the local administrator.
struct AdminEvent {
  std::string cookie;  // the administrator's session cookie ("name=value"); empty when a step failed
  std::string id;      // the event's id and upload token, as its creation answered them
  std::string upload_token;
};
// Signs in on `c` as the local administrator of the server on `data` (its password read from the
// data folder's note, waited for up to 30 s) and creates an event with this title. A step that
// fails is reported as a test failure and leaves the cookie empty.
AdminEvent sign_in_and_create_event(ClientConn& c, const std::filesystem::path& data, const std::string& title);

}  // namespace zelvora_server::testing
