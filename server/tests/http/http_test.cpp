// The HTTP layer against real sockets: routing and method rules, extractors, body limits,
// streaming, malformed input and graceful shutdown.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <atomic>
#include <thread>

#include "server/api/error.hpp"
#include "server/http/extract.hpp"
#include "server/http/multipart.hpp"
#include "server/http/server.hpp"
#include "common/runtime/notify.hpp"
#include "server/tests/support/test_server.hpp"

using namespace zelvora_server;
using namespace zelvora_server::http;
using zelvora_server::testing::Reply;
using zelvora::rt::Task;
namespace asio = boost::asio;

namespace {

// Serves a router of the test's own handlers on an ephemeral port.
class Serving {
 public:
  // Opens, binds and listens before it spawns the server coroutine, so port() is valid and clients
  // can connect as soon as the constructor returns. Connections made before serve() first runs
  // wait in the listen queue. A socket call that fails throws out of the constructor, because the
  // overloads without an error code are used.
  explicit Serving(std::shared_ptr<Router> router, std::chrono::steady_clock::duration drain_time = kDrainTime) {
    asio::ip::tcp::acceptor acc(zelvora::rt::io());
    // Port 0 lets the kernel pick a free port, which is read back after the bind. Test programs
    // running side by side therefore don't compete for a fixed number.
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acc.open(ep.protocol());
    acc.bind(ep);
    acc.listen();
    port_ = acc.local_endpoint().port();
    auto stop = stop_;
    // The Notify is a parameter rather than a capture on purpose. The closure is a temporary that
    // dies at the end of this statement, while parameters are copied into the coroutine frame and
    // last as long as the task does.
    auto stop_task = [](std::shared_ptr<zelvora::rt::Notify> n) -> Task<void> {
      // A wait that returns false just starts another hour, so a long-running test can't stop the
      // server by timeout. The task ends only on a wait that returns true.
      while (!co_await n->wait_for(std::chrono::hours(1))) {
      }
    }(stop);
    // The completion handler holds the promise through a shared_ptr, so the promise outlives this
    // constructor. The future is made shared because served() may be called several times, and
    // get() on a plain std::future works only once.
    auto p = std::make_shared<std::promise<Served>>();
    done_ = p->get_future().share();
    asio::co_spawn(zelvora::rt::executor(), serve(std::move(acc), router, std::move(stop_task), SIZE_MAX, drain_time),
                   [p](std::exception_ptr, Served s) { p->set_value(std::move(s)); });
  }
  ~Serving() { stop(); }
  // Blocks until serve() has completed, so once it returns the result is set. The flag turns
  // repeated calls into no-ops, including the one from the destructor. It is a plain bool, so
  // stop() belongs to one thread. After signal_stop() the flag is still false: stop() then
  // notifies once more and waits on the same future.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    stop_->notify_one();
    done_.wait();
  }
  // Waiting on the shared future takes nothing from it, so this can be polled any number of times.
  // A duration of zero asks for the state right now.
  bool finished_within(std::chrono::milliseconds d) { return done_.wait_for(d) == std::future_status::ready; }
  // How serving ended, once it has.
  const Served& served() const { return done_.get(); }
  // Unlike stop(), this only asks and returns at once, which lets a test look at the server while
  // it is still draining.
  void signal_stop() { stop_->notify_one(); }
  uint16_t port() const { return port_; }

  Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                const std::vector<std::pair<std::string, std::string>>& headers = {});
  std::string raw(const std::string& bytes, int timeout_ms = 2000);

 private:
  // Shared with the stop task, which holds its own reference and so does not depend on the
  // lifetime of this object. The default initialisers run before the constructor body, which
  // already copies this pointer.
  std::shared_ptr<zelvora::rt::Notify> stop_ = std::make_shared<zelvora::rt::Notify>();
  std::shared_future<Served> done_;
  uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace

Reply Serving::request(const std::string& method, const std::string& target, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  return zelvora_server::testing::http_request(port_, method, target, body, headers);
}
std::string Serving::raw(const std::string& bytes, int timeout_ms) {
  return zelvora_server::testing::raw_request(port_, bytes, timeout_ms);
}

namespace {

Task<Response> echo_json(Request& req) {
  auto body = co_await read_json(req);
  // The order of this list matters as well as its names: a JSON array is matched to the fields by
  // position. With title, flag, note, the body ["t",false,"n"] reads as title t, flag false and
  // note n.
  JsonStruct s(body, {"title", "flag", "note"});
  // nlohmann's default object keeps its keys sorted, so the reply always lists flag, note, title,
  // whatever the order of the assignments. The tests compare the reply text exactly and rely on
  // this.
  nlohmann::json out = nlohmann::json::object();
  out["title"] = s.required_string("title");
  out["flag"] = s.bool_or("flag", true);
  // An absent note and a null note both leave the key out of the reply, so the two look the same
  // to the client.
  if (auto n = s.optional_string("note")) out["note"] = *n;
  co_return json(out);
}

Task<Response> echo_query(Request& req) {
  // Declares which names are read and as what type. Names outside the list are passed over, even
  // when repeated, while a declared name given twice is refused with 400.
  auto q = Query::parse(req, {{"limit", Query::Type::I64}, {"status", Query::Type::Str}});
  nlohmann::json out = nlohmann::json::object();
  if (auto l = q.i64("limit")) out["limit"] = *l;
  if (auto s = q.str("status")) out["status"] = *s;
  co_return json(out);
}

Task<Response> echo_param(Request& req) { co_return Response::text(boost::beast::http::status::ok, req.param("id")); }

Task<Response> parts(Request& req) {
  auto mp = Multipart::from(req);
  nlohmann::json out = nlohmann::json::array();
  // Each turn has three outcomes: an error, an empty optional that marks the end of the form, or a
  // part whose content is then read. The two error texts start differently, "multipart error" and
  // "reading", so that a test can tell whether finding a part or reading its content failed.
  for (;;) {
    auto p = co_await mp.next_part();
    if (!p) co_return Response::text(boost::beast::http::status::bad_request, "multipart error: " + p.error().message());
    if (!*p) break;
    auto content = co_await mp.read_content();
    if (!content) co_return Response::text(boost::beast::http::status::bad_request, "reading: " + content.error().message());
    out.push_back({{"name", (*p)->name}, {"filename", (*p)->filename.value_or("-")}, {"size", content->size()},
                   {"head", content->substr(0, 8)}});
  }
  co_return json(out);
}

// Streams n bytes of 'x' in small reads; counts how far the producer got.
struct CountingStream : BodyStream {
  explicit CountingStream(size_t n, std::shared_ptr<std::atomic<size_t>> produced) : left(n), produced(produced) {}
  // Hands out at most what is left and returns 0 once that is used up. With n = 10000 and a buffer
  // of 4096 the reads give 4096, 4096, 1808 and then 0. The counter grows at the time of the read,
  // so it shows what was pulled from the stream and not what the client received.
  Task<Result<size_t>> read(std::span<uint8_t> out) override {
    size_t k = std::min(left, out.size());
    std::fill(out.begin(), out.begin() + k, 'x');
    left -= k;
    *produced += k;
    co_return k;
  }
  size_t left;
  // Atomic because the server's side adds to it while the test thread reads and resets it. Shared
  // ownership keeps it valid for a stream that is still alive when the test has let go of its own
  // reference.
  std::shared_ptr<std::atomic<size_t>> produced;
};

// Builds a fresh router whose handlers each exercise one feature. All streaming routes add to the
// same counter, so a test that looks at it has to reset it first. Without a gate, /slow answers at
// once.
std::shared_ptr<Router> test_router(std::shared_ptr<std::atomic<size_t>> produced,
                                    std::shared_ptr<zelvora::rt::Notify> slow_gate = nullptr) {
  auto r = std::make_shared<Router>();
  // The readers' refusals are answered from the server's table of error kinds, as in the server.
  r->on_error(zelvora_server::api::error_reply);
  r->post("/json", echo_json);
  r->get("/query", echo_query);
  r->get("/items/{id}", echo_param);
  r->del("/items/{id}", echo_param);
  // The starred parameter takes the whole rest of the path, slashes included. Decoding comes after
  // matching: /files/a/b%2Fc.js yields a/b/c.js.
  r->get("/files/{*path}", [](Request& req) -> Task<Response> {
    co_return Response::text(boost::beast::http::status::ok, req.param("path"));
  });
  r->post("/parts", parts);
  // No length is passed, so the reply has to go out chunked. /sized below passes 10000 and gets a
  // Content-Length instead.
  r->get("/stream", [produced](Request&) -> Task<Response> {
    co_return Response::stream(std::make_shared<CountingStream>(1 << 20, produced), std::nullopt, "application/octet-stream");
  });
  // 256 MiB is far more than the socket buffers of a loopback connection take in, so a client that
  // doesn't read leaves the writer stuck in the middle of the body.
  r->get("/big", [produced](Request&) -> Task<Response> {
    co_return Response::stream(std::make_shared<CountingStream>(size_t(256) << 20, produced), std::nullopt,
                               "application/octet-stream");
  });
  r->get("/sized", [produced](Request&) -> Task<Response> {
    co_return Response::stream(std::make_shared<CountingStream>(10000, produced), 10000, "application/octet-stream");
  });
  r->get("/slow", [slow_gate](Request&) -> Task<Response> {
    // The result of the wait is ignored: the handler answers "finished" both when the gate is
    // notified and when ten seconds have passed. Tests that need the handler to be still at work
    // must make their checks within that time.
    if (slow_gate) co_await slow_gate->wait_for(std::chrono::seconds(10));
    co_return Response::text(boost::beast::http::status::ok, "finished");
  });
  // Replies with the number of bytes read, which proves that the body was taken whole. Any read
  // failure becomes 413 here, so a 400 seen on this route was not written by this handler.
  r->post("/size", [](Request& req) -> Task<Response> {
    auto body = co_await read_all(*req.body);
    if (!body) co_return Response::text(boost::beast::http::status::payload_too_large, body.error().message());
    co_return Response::text(boost::beast::http::status::ok, std::to_string(body->size()));
  });
  // Never touches the body, which leaves its bytes on the connection for the server to deal with.
  r->post("/ignore", [](Request&) -> Task<Response> { co_return Response::text(boost::beast::http::status::ok, "ok"); });
  r->fallback([](Request&) -> Task<Response> { co_return Response::text(boost::beast::http::status::ok, "index"); });
  return r;
}

}  // namespace

// GoogleTest builds a new fixture for each test, so every test has its own server, port and
// counter, and nothing carries over between them.
class HttpLayer : public ::testing::Test {
 protected:
  std::shared_ptr<std::atomic<size_t>> produced = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<zelvora::rt::Notify> gate = std::make_shared<zelvora::rt::Notify>();
  // Must stay the last member. Its initialiser uses the two above, and members are destroyed in
  // reverse order, so the server is stopped before the fixture lets go of the counter and the
  // gate.
  Serving srv{test_router(produced, gate)};
};

TEST_F(HttpLayer, MethodRules) {
  struct Case {
    std::string method, path;
    int status;
    std::string allow, body;
  } cases[] = {
      {"GET", "/items/7", 200, "", "7"},
      {"HEAD", "/items/7", 200, "", ""},
      {"PUT", "/items/7", 405, "GET,HEAD,DELETE", ""},
      {"POST", "/query", 405, "GET,HEAD", ""},
      {"GET", "/json", 405, "POST", ""},
      {"DELETE", "/nowhere", 405, "GET,HEAD", ""},
      {"GET", "/nowhere", 200, "", "index"},
      {"GET", "/items/7/", 200, "", "index"},  // trailing slash goes to the fallback
      {"GET", "/items/", 200, "", "index"},    // an empty segment is no parameter
      {"GET", "/items/a%20b", 200, "", "a b"},
      {"GET", "/files/a/b%2Fc.js", 200, "", "a/b/c.js"},
      {"GET", "/items/%zz", 400, "", ""},
      {"GET", "/items/%ff", 400, "", ""},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = srv.request(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    // Checked for every row, so replies other than 405 must carry no Allow header. The comparison
    // is exact and therefore also fixes the order of the methods: /items/{id} has GET and DELETE
    // routes and must report GET,HEAD,DELETE.
    EXPECT_EQ(r.header("allow"), c.allow);
    if (c.status == 200) EXPECT_EQ(r.body, c.body);
    if (c.status == 405) EXPECT_EQ(r.body, "");
  }
  // HEAD keeps the length of what GET would send.
  auto head = srv.request("HEAD", "/items/12345");
  EXPECT_EQ(head.header("content-length"), "5");
}

// The rows separate three kinds of refusal: 415 for a missing or non-JSON content type, 400 for
// text that isn't valid JSON or UTF-8, and 422 for valid JSON of the wrong shape. A repeated known
// field is a matter of shape (422), while an unknown field such as x is ignored, along with a
// title nested inside it.
TEST_F(HttpLayer, JsonBodies) {
  struct Case {
    std::string content_type, body;
    int status;
    std::string expect;
  } cases[] = {
      {"application/json", R"({"title":"a"})", 200, R"({"flag":true,"title":"a"})"},
      {"application/json; charset=utf-8", R"({"title":"a","flag":false,"x":[1,{"title":2}]})", 200,
       R"({"flag":false,"title":"a"})"},
      {"application/vnd.api+json", R"(["t",false,"n"])", 200, R"({"flag":false,"note":"n","title":"t"})"},
      {"application/json", R"({"title":"a","note":null})", 200, R"({"flag":true,"title":"a"})"},
      {"text/plain", R"({"title":"a"})", 415, ""},
      {"", R"({"title":"a"})", 415, ""},
      {"application/json", R"({"title":)", 400, ""},
      {"application/json", "{\"title\":\"\xff\"}", 400, ""},
      {"application/json", R"({})", 422, ""},
      {"application/json", R"({"title":1})", 422, ""},
      {"application/json", R"({"title":"a","title":"b"})", 422, ""},
      {"application/json", R"({"title":"a","flag":"yes"})", 422, ""},
      {"application/json", R"(["t",true,"n","extra"])", 422, ""},
      {"application/json", R"("just a string")", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<std::pair<std::string, std::string>> h;
    // An empty string in the table means that the header is not sent at all, rather than sent with
    // an empty value.
    if (!c.content_type.empty()) h.emplace_back("content-type", c.content_type);
    auto r = srv.request("POST", "/json", c.body, h);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) EXPECT_EQ(r.body, c.expect);
    else EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
}

// In the last row %c3 opens a two-byte UTF-8 sequence but %28 is no continuation byte, so the
// escapes decode and the text is still refused. An empty limit is no number and gets 400 as well,
// whereas leaving limit out is fine.
TEST_F(HttpLayer, QueryStrings) {
  struct Case {
    std::string query;
    int status;
    std::string expect;
  } cases[] = {
      {"", 200, "{}"},
      {"?limit=5&status=ready", 200, R"({"limit":5,"status":"ready"})"},
      {"?limit=-3&other=1&other=2", 200, R"({"limit":-3})"},
      {"?status=a+b%21", 200, R"({"status":"a b!"})"},
      {"?limit=abc", 400, ""},
      {"?limit=", 400, ""},
      {"?limit=1&limit=2", 400, ""},
      {"?status=%zz", 400, ""},
      {"?status=%c3%28", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = srv.request("GET", "/query" + c.query);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) EXPECT_EQ(r.body, c.expect);
  }
  // The refusal has to name the repeated field, so that the client can tell which one to correct.
  EXPECT_NE(srv.request("GET", "/query?limit=1&limit=2").body.find("limit"), std::string::npos);
}

TEST_F(HttpLayer, BodyLimit) {
  // A declared length over the limit is refused before anything is read.
  auto r = srv.raw("POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 419430401\r\n\r\n{");
  // rfind with position 0 can match only at the very start, so this is a prefix test. The string
  // returned by raw() begins with the status line.
  EXPECT_EQ(r.rfind("HTTP/1.1 413", 0), 0u) << r;
  // Exactly at the limit the whole body is read.
  std::string big(kBodyLimit, 'a');
  auto ok = srv.request("POST", "/size", big);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, std::to_string(kBodyLimit));
  // Gives back the memory of the first body before a second one of about the same size is built.
  big.clear();
  big.shrink_to_fit();
  // A chunked body that grows past the limit fails the same way.
  std::string chunked = "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string chunk(1 << 20, 'a');
  char size_line[32];
  // Chunk sizes are written in hexadecimal: 1 MiB becomes "100000".
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  // 401 chunks of 1 MiB come to 420478976 bytes, one whole chunk past the limit of 419430400.
  for (int i = 0; i < 401; ++i) chunked += size_line + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  auto r2 = srv.raw(chunked, 30000);
  EXPECT_EQ(r2.rfind("HTTP/1.1 413", 0), 0u) << r2.substr(0, 200);
}

TEST_F(HttpLayer, JsonBodiesHaveTheirOwnSizeAndNestingLimits) {
  const std::vector<std::pair<std::string, std::string>> json_type = {{"content-type", "application/json"}};
  // Pads the title so that the body is exactly total bytes long. The fixed text takes 12 bytes, so
  // a total of 100 gets 88 letters. The total must be at least 12, or the unsigned subtraction
  // wraps around.
  auto title_body = [](size_t total) {
    const std::string head = R"({"title":")", tail = R"("})";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  auto nested = [](size_t depth) {  // the object itself is one level
    // A depth of 3 gives {"title":"a","x":[[]]}: the object and two arrays. The depth must be at
    // least 1, because depth - 1 is unsigned.
    return R"({"title":"a","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  struct Case {
    std::string name, body;
    int status;
  } cases[] = {
      {"exactly the limit", title_body(kJsonBodyLimit), 200},
      {"one byte over", title_body(kJsonBodyLimit + 1), 413},
      {"nested to the limit", nested(kJsonMaxDepth), 200},
      {"nested one deeper", nested(kJsonMaxDepth + 1), 400},
      {"brackets inside a string", R"({"title":")" + std::string(1000, '[') + R"("})", 200},
      {"a deep stack of brackets", std::string(5000, '['), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = srv.request("POST", "/json", c.body, json_type);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    // The reply puts flag before title because of the sorted keys, so this prefix shows that the
    // handler parsed the body and found the title.
    if (c.status == 200) EXPECT_EQ(r.body.rfind(R"({"flag":true,"title":")", 0), 0u) << r.body.substr(0, 100);
  }

  // A declared length over the limit is refused at once, without waiting for the body.
  auto declared = srv.raw("POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Content-Length: 10000000\r\n\r\n",
                          10000);
  EXPECT_EQ(declared.rfind("HTTP/1.1 413", 0), 0u) << declared;
  // Without a declared length the body is refused once it has grown past the limit, or once it
  // nests too deeply, without the rest being read.
  for (char fill : {'a', '['}) {
    std::string chunked = "POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
    std::string chunk = fill == 'a' ? "\"" + std::string(4095, 'a') : std::string(4096, '[');
    for (int i = 0; i < 24; ++i) chunked += "1000\r\n" + chunk + "\r\n";  // 96 KiB, and no end
    auto out = srv.raw(chunked, 10000);
    EXPECT_EQ(out.rfind(fill == 'a' ? "HTTP/1.1 413" : "HTTP/1.1 400", 0), 0u) << out.substr(0, 200);
  }
}

TEST_F(HttpLayer, ARefusalBeforeTheBodyReachesAClientThatSendsItAnyway) {
  // A browser sends the whole body before it reads the answer. Closing on unread bytes would reset
  // the connection and the client would see a network failure instead of the refusal.
  {
    const std::string path = "/json";
    const size_t size = size_t(8) << 20;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
    boost::asio::write(s, boost::asio::buffer("POST " + path +
                                              " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                              "Content-Length: " + std::to_string(size) + "\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the refusal is out by now
    const std::string piece(1 << 20, 'a');
    boost::system::error_code ec;
    // Sends in pieces and stops at the first error, so ec keeps the failure that broke the loop.
    // The min keeps the last piece from passing the declared length; with 8 MiB and 1 MiB pieces
    // all eight are full.
    for (size_t sent = 0; sent < size && !ec; sent += piece.size())
      boost::asio::write(s, boost::asio::buffer(piece.data(), std::min(piece.size(), size - sent)), ec);
    EXPECT_FALSE(ec) << "sending the body: " << ec.message();
    std::string out;
    boost::asio::read(s, boost::asio::dynamic_buffer(out), ec);
    // Reading until end of file tells an orderly close from a reset: a reset would show up here as
    // a different error, possibly with the reply lost.
    EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
    EXPECT_EQ(out.rfind("HTTP/1.1 413", 0), 0u) << out.substr(0, 200);
  }
  EXPECT_EQ(srv.request("GET", "/items/after").body, "after");
}

TEST_F(HttpLayer, AmbiguousBodyFramingIsRefusedAndTheConnectionClosed) {
  // Each request carries a second one where a reader that ignores the framing would see it.
  const std::string smuggled = "GET /items/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string cases[] = {
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
      "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
  };
  for (const auto& framing : cases) {
    SCOPED_TRACE(framing);
    // The bytes "0\r\n\r\n" are an empty chunked body and also exactly five bytes long. A reader
    // that goes by chunks and one that goes by Content-Length: 5 therefore both find the second
    // request right behind them.
    auto out = srv.raw("POST /size HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n0\r\n\r\n" + smuggled);
    EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << out;
    // The search starts at position 1 to skip the status line of the first reply, so a hit would
    // be a second reply.
    EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;  // nothing after it
    EXPECT_EQ(out.find("smuggled"), std::string::npos) << out;
  }
  // Plain chunked framing (in any letter case) is read as before, and the connection goes on.
  auto ok = srv.raw("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
                    std::string("GET /items/next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
  // The body of the first reply is "3", the length of abc, and the next status line has to follow
  // it directly. That shows both answers came in order on one connection.
  EXPECT_NE(ok.find("\r\n\r\n3HTTP/1.1 200"), std::string::npos) << ok;
  EXPECT_NE(ok.find("next"), std::string::npos) << ok;
}

TEST_F(HttpLayer, MalformedInputIsRefusedAndServingGoesOn) {
  struct Case {
    std::string bytes;
    std::string expect_prefix;  // "" means: closed without a reply is fine too
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"GET /items/1 HTTP/9.9\r\n\r\n", "HTTP/1.1 400"},
      {"GET /items/1 HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400"},
      {"GET /items/1 HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nContent-Type: application/json\r\n\r\n{\"ti", "HTTP/1.1 400"},
      {"POST /json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\nzz\r\n",
       "HTTP/1.1 400"},
      {"GET nothing-like-a-path HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 60));
    std::string out;
    // Picks out the row that declares 10 bytes but sends only 4. It gets a short timeout because
    // the server is right to go on waiting for the rest, and an empty result is accepted along
    // with a 400.
    if (c.bytes.find("Content-Length: 10") != std::string::npos) {
      // The client stops sending mid-body and goes away: the handler sees a read failure.
      out = srv.raw(c.bytes, 300);
      EXPECT_TRUE(out.empty() || out.rfind("HTTP/1.1 400", 0) == 0) << out;
    } else {
      out = srv.raw(c.bytes);
      EXPECT_EQ(out.rfind(c.expect_prefix, 0), 0u) << out.substr(0, 120);
    }
    // Run after every row, so a failure points at the malformed input that upset the server.
    EXPECT_EQ(srv.request("GET", "/items/ok").body, "ok");
  }
}

TEST_F(HttpLayer, HeadsThatOthersMayReadOtherwiseAreRefused) {
  // Each case is followed on its connection by a second request that must not be answered when
  // the first is refused.
  const std::string next = "GET /items/next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name, head;
    std::string status;  // of the first answer
  } cases[] = {
      {"HTTP/1.1 without Host", "GET /items/1 HTTP/1.1\r\n\r\n", "400"},
      {"HTTP/1.1 without Host, other fields", "GET /items/1 HTTP/1.1\r\nX-Host: x\r\n\r\n", "400"},
      {"HTTP/1.0 without Host", "GET /items/1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "200"},
      {"HTTP/1.1 with Host", "GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\n", "200"},
      {"folded field", "GET /items/1 HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n b\r\n\r\n", "400"},
      {"folded with a tab", "GET /items/1 HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n\tb\r\n\r\n", "400"},
      {"folded Host", "GET /items/1 HTTP/1.1\r\nHost:\r\n x\r\n\r\n", "400"},
      {"folded Content-Length", "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 3\r\n\r\nabc", "400"},
      {"white space before the first field", "GET /items/1 HTTP/1.1\r\n Host: x\r\n\r\n", "400"},
      {"two Host lines", "GET /items/1 HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400"},
      {"the same Host twice", "GET /items/1 HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", "400"},
      {"HTTP/1.0 with two Host lines", "GET /items/1 HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", "400"},
      // What looks like a fold in a body is body.
      {"body that looks folded", "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n\r\n ab", "200"},
  };
  // The head and the following request are sent together, so the second is already waiting when
  // the first is judged. An accepted head must lead to the answer "next", a refused one to no
  // further reply. The HTTP/1.0 row asks for keep-alive because that version closes by default.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = srv.raw(c.head + next);
    EXPECT_EQ(out.rfind("HTTP/1.", 0), 0u) << out.substr(0, 200);
    // "HTTP/1.1 " is nine characters long, so the three from position 9 are the status code. The
    // version digit is left open by the check above.
    EXPECT_EQ(out.substr(9, 3), c.status) << out.substr(0, 200);
    if (c.status == "400") EXPECT_EQ(out.find("HTTP/1.", 1), std::string::npos) << out;  // nothing after it
    else EXPECT_NE(out.find("\r\n\r\nnext"), std::string::npos) << out;
  }
  // A fold that arrives a byte at a time is seen as well.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
  // Whether a line is folded shows only in the first byte of the next one. Sent singly, the line
  // end and the space after it can arrive in separate reads, so the check must carry over from one
  // read to the next.
  for (char c : std::string("GET /items/1 HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n b\r\n\r\n")) {
    boost::asio::write(s, boost::asio::buffer(&c, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string out;
  boost::system::error_code ec;
  boost::asio::read(s, boost::asio::dynamic_buffer(out), ec);
  EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << out;
}

TEST_F(HttpLayer, ChunkSizesBeyondTheLimitAreRefusedAtOnce) {
  // Only the size line is sent: the answer must not wait for the chunk's data.
  struct Case {
    std::string path, size_line, status;
  } cases[] = {
      {"/json", "ffffffffffffffff", "400"},         // no body length can be that
      {"/json", "8000000000000000", "400"},
      {"/json", "7fffffffffffffff", "413"},         // a length, but far beyond the limit
      {"/size", "19000001", "413"},                 // one byte beyond the body limit
      {"/json", "10000000000000000", "400"},        // does not fit 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.size_line);
    auto out = srv.raw("POST " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n" + c.size_line + "\r\n",
                       10000);
    EXPECT_EQ(out.rfind("HTTP/1.1 " + c.status, 0), 0u) << out.substr(0, 200);
  }
  // Chunks that add up to past the limit are refused at the chunk that crosses it.
  auto crossing = srv.raw("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nabc\r\n18fffffe\r\n",
                          10000);
  EXPECT_EQ(crossing.rfind("HTTP/1.1 413", 0), 0u) << crossing.substr(0, 200);
}

TEST_F(HttpLayer, ChunkLinesAndTrailersAreBoundedAsAHeadIs) {
  // Neither is taken by the parser before it is whole: without a bound, the server keeps what the
  // client sends for as long as it sends it.
  const std::string head = "POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n";
  // The openings leave the parser inside something unfinished: an extension whose line never ends,
  // the same on a later chunk, and trailers without the blank line that closes them. Repeating
  // more then only makes that element longer.
  struct Case {
    std::string name, opening, more;  // `more` is sent again and again
  } cases[] = {
      {"chunk extension", "2;", std::string(16 * 1024, 'e')},
      {"chunk extension, later chunk", "2\r\n{}\r\n1;x=", std::string(16 * 1024, 'e')},
      {"trailers", "2\r\n{}\r\n0\r\n", "X-Pad: " + std::string(1000, 't') + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(head + c.opening), ec);
    // Up to 16 MiB, until the server answers.
    size_t sent = 0;
    pollfd p{s.native_handle(), POLLIN, 0};
    // poll returns 0 when nothing has arrived within 5 ms, so another piece is sent only while the
    // server is silent. As soon as there is something to read, or the connection breaks, the loop
    // ends. This keeps the count of sent bytes close to the point of refusal.
    while (!ec && sent < (size_t(16) << 20) && ::poll(&p, 1, 5) == 0) {
      boost::asio::write(s, boost::asio::buffer(c.more), ec);
      sent += c.more.size();
    }
    // Room for just the version and the status code, 12 characters. If no answer comes within ten
    // seconds the string keeps its zero bytes and the comparison fails.
    std::string out(12, '\0');
    if (::poll(&p, 1, 10000) == 1) boost::asio::read(s, boost::asio::buffer(out), ec);
    EXPECT_EQ(out, "HTTP/1.1 413") << ec.message();
    EXPECT_LT(sent, size_t(1) << 20) << "answered after " << sent << " bytes";
  }
  // Extensions and trailers within the bound are read as before.
  auto ok = srv.raw("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;note=" +
                    std::string(30000, 'n') + "\r\nabc\r\n0\r\nX-Pad: " + std::string(30000, 't') +
                    "\r\nX-More: 1\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok.substr(0, 200);
  EXPECT_NE(ok.find("\r\n\r\n3"), std::string::npos) << ok.substr(0, 200);
}

TEST_F(HttpLayer, SlowClientIsServed) {
  // Bytes dribble in one at a time; the request still gets its answer.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
  std::string req = "GET /items/slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The request has four line ends, so four complete requests from elsewhere are served while this
  // one is still arriving.
  for (char c : req) {
    boost::asio::write(s, boost::asio::buffer(&c, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (c == '\n') EXPECT_EQ(srv.request("GET", "/items/other").body, "other");  // others are not held up
  }
  std::string out;
  boost::system::error_code ec;
  // Returns when the server closes, which the request asks for with Connection: close. Without
  // that header this read would wait on a connection kept alive.
  boost::asio::read(s, boost::asio::dynamic_buffer(out), ec);
  EXPECT_NE(out.find("\r\n\r\nslow"), std::string::npos) << out;
}

TEST_F(HttpLayer, UnreadBodyClosesTheConnection) {
  // Content-Length: 5 covers just hello, and the second request follows without a gap. A server
  // that forgot the unread body would take hello for the start of the next request line.
  auto out = srv.raw("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" "GET /items/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(out.find("Connection: close"), std::string::npos);
  EXPECT_EQ(out.find("\r\n\r\n2"), std::string::npos);  // the second request was not taken from the body
  // Keep-alive still works when the body was read.
  auto two = srv.raw("GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /items/2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(two.find("\r\n\r\n1"), std::string::npos);
  EXPECT_NE(two.find("\r\n\r\n2"), std::string::npos);
}

TEST_F(HttpLayer, StreamedBodies) {
  auto r = srv.request("GET", "/stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), size_t(1) << 20);
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  auto s = srv.request("GET", "/sized");
  EXPECT_EQ(s.header("content-length"), "10000");
  EXPECT_EQ(s.body, std::string(10000, 'x'));
  *produced = 0;
  // The counter was set back to zero just before, since the two GET requests above have already
  // added their bytes to it.
  auto h = srv.request("HEAD", "/sized");
  EXPECT_EQ(h.header("content-length"), "10000");
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(produced->load(), 0u);  // HEAD never pulls the stream
}

TEST_F(HttpLayer, StreamingAppliesBackPressure) {
  // A client that reads nothing: the producer must stop well short of the whole 256 MiB body
  // (socket buffers on loopback hold a few MiB at most).
  *produced = 0;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
  boost::asio::socket_base::receive_buffer_size small(4096);
  // A small receive buffer makes the client's side fill up quickly, so the writer feels the stall
  // early.
  s.set_option(small);
  std::string req = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(req));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  size_t stalled = produced->load();
  // 64 MiB is a quarter of the body. That is generous compared with what the sockets can hold, yet
  // a producer that ran ahead of its client would pass it.
  EXPECT_LT(stalled, size_t(64) << 20);
  // Closing ends the stalled transfer. Otherwise the fixture's teardown would find the connection
  // still open and have to wait for it to drain.
  s.close();
}

TEST_F(HttpLayer, Multipart) {
  zelvora_server::testing::Multipart mp;
  // The explicit length takes 27 bytes of the literal, the size asserted below. The content holds
  // a line break followed by two dashes, as a real delimiter does, so the reader must compare the
  // whole boundary before it ends a part.
  mp.field("note", "hello").file("file", "a.jpg", std::string("\xff\xd8\xff\xe0-data-\r\n--not-a-boundary", 27));
  mp.file("photo", "b.png", std::string(200000, 'b'));
  auto body = mp.finish();
  auto r = srv.request("POST", "/parts", body, {{"content-type", mp.content_type()}});
  // An ASSERT, since a refusal is plain text and parsing it as JSON would throw and hide the
  // actual reply.
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body);
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0]["name"], "note");
  EXPECT_EQ(j[0]["filename"], "-");
  EXPECT_EQ(j[1]["filename"], "a.jpg");
  EXPECT_EQ(j[1]["size"], 27);
  EXPECT_EQ(j[2]["size"], 200000);

  // The expected text tells which step refused the form. A missing boundary or a wrong media type
  // fails before any part is read; a part header without a colon, or a body with no boundary in
  // it, fails in next_part(). A part that is cut off has a good header and fails only when its
  // content is read.
  struct Case {
    std::string content_type, body, expect;
  } bad[] = {
      {"multipart/form-data", body, "Invalid `boundary`"},
      {"text/plain; boundary=x", body, "Invalid `boundary`"},
      {mp.content_type(), "--" + mp.boundary + "\r\nContent-Disposition form-data\r\n\r\nx\r\n--" + mp.boundary + "--\r\n",
       "multipart error"},
      {mp.content_type(), "--" + mp.boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.jpg\"\r\n\r\ncut off",
       "reading"},
      {mp.content_type(), "no boundary anywhere", "multipart error"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.expect);
    auto rr = srv.request("POST", "/parts", c.body, {{"content-type", c.content_type}});
    EXPECT_EQ(rr.status, 400);
    EXPECT_NE(rr.body.find(c.expect), std::string::npos) << rr.body;
  }
}

TEST(HttpShutdown, CutsTheConnectionsStillOpenWhenTheDrainTimeRunsOut) {
  struct Case {
    std::string name, request;
    size_t unfinished;  // handlers still at work when serving has ended
  } cases[] = {
      // The writer waits for a client that reads nothing; once cut, it ends.
      {"an answer nobody reads", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      // The handler waits for something other than its socket, and is still waiting then.
      {"a handler that does not end", "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto produced = std::make_shared<std::atomic<size_t>>(0);
    auto gate = std::make_shared<zelvora::rt::Notify>();
    Serving srv(test_router(produced, gate), std::chrono::milliseconds(500));
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.open(boost::asio::ip::tcp::v4());
    // Set between open and connect, so that the small window already applies when the connection
    // is established.
    s.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    s.connect({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
    boost::asio::write(s, boost::asio::buffer(c.request));
    // Gives the request time to reach its handler, so that there is work under way when the stop
    // is signalled.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto stopped = std::chrono::steady_clock::now();
    srv.signal_stop();
    // Six seconds is less than the ten that /slow would wait by itself, so a pass means that
    // serving ended through the cut and not because the handler finished.
    EXPECT_TRUE(srv.finished_within(std::chrono::seconds(6)));
    // The clock was read before the signal, so this lower bound shows that the connection was
    // given its full drain time of 500 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(500));
    EXPECT_EQ(srv.served().cut, 1u);
    EXPECT_EQ(srv.served().unfinished, c.unfinished);
    gate->notify_one();  // lets the handler left at work end
  }
}

TEST(HttpShutdown, FinishesOpenRequestsAndClosesIdleOnes) {
  auto produced = std::make_shared<std::atomic<size_t>>(0);
  auto gate = std::make_shared<zelvora::rt::Notify>();
  Serving srv(test_router(produced, gate));
  // An idle keep-alive connection and a request in flight.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket idle(io);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
  std::string slow_reply;
  // raw() blocks until it has its reply, so it needs a thread of its own. The string is written
  // there and read here only after join(), which is what makes the unguarded sharing correct.
  std::thread inflight([&] { slow_reply = srv.raw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", 8000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  srv.signal_stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(srv.finished_within(std::chrono::milliseconds(0)));  // the slow request is still open
  // New connections are refused once stopping.
  boost::asio::ip::tcp::socket late(io);
  boost::system::error_code ec;
  late.connect({boost::asio::ip::make_address("127.0.0.1"), srv.port()}, ec);
  // The connect itself may still succeed, since the kernel can complete it without the server
  // accepting. What matters is that no byte of an answer comes back, so an error or an empty read
  // passes.
  if (!ec) {
    std::string buf(16, '\0');
    boost::asio::write(late, boost::asio::buffer(std::string("GET /items/1 HTTP/1.1\r\n\r\n")), ec);
    size_t n = late.read_some(boost::asio::buffer(buf), ec);
    EXPECT_TRUE(ec || n == 0);
  }
  // Lets the slow handler go on. Its reply has to arrive whole although the stop came first, and
  // it has to announce the close that the client never asked for.
  gate->notify_one();
  inflight.join();
  EXPECT_NE(slow_reply.find("finished"), std::string::npos);
  EXPECT_NE(slow_reply.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(srv.finished_within(std::chrono::seconds(5)));
  // The idle connection was closed by the server.
  char c;
  // Blocks until the server closes its end, which then shows as an error. The connection never
  // sent a request, so there is no reply it could be reading instead.
  idle.read_some(boost::asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec);
}
