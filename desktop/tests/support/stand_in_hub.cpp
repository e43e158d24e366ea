// A stand-in hub as a program, for the window tests: LINE sign-in that the test steers, tunnels
// accepted and kept, and requests to "/t/<tunnel id>/…" forwarded through the latest tunnel like
// the real hub.
//
//   desktop_stand_in_hub        prints "port <n>" and serves until its standard input closes
//
// The test steers it over HTTP:
//   GET /__test/begin/ok        /r/line/begin answers a state key and a LINE address (the default)
//   GET /__test/begin/refuse    /r/line/begin answers 503
//   GET /__test/pending/<n>     the next sign-in's polls answer "pending" n times first (default 2)
//   GET /__test/seen            the targets of the sign-in requests so far, as a JSON array
// A successful poll gives the tunnel id "tun-e2e" and the token "tok-e2e".
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "agent/tests/support/test_hub.hpp"

int main() {
  zv_test::TestHub hub;
  hub.serve_public();
  std::mutex mu;
  bool refuse_begin = false;
  int pending_each = 2;
  int pending_left = 2;
  nlohmann::json seen = nlohmann::json::array();
  const std::string base = hub.http_base();

  hub.on_http([&](const zv_test::SeenRequest& req) -> zv_test::HubReply {
    std::lock_guard lock(mu);
    const std::string& t = req.target;
    if (t == "/__test/begin/ok" || t == "/__test/begin/refuse") {
      refuse_begin = t.ends_with("refuse");
      return {200, "{}"};
    }
    if (t.starts_with("/__test/pending/")) {
      pending_each = pending_left = std::stoi(t.substr(16));
      return {200, "{}"};
    }
    if (t == "/__test/seen") return {200, seen.dump()};
    seen.push_back(t);
    if (t == "/r/line/begin") {
      if (refuse_begin) return {503, "hub is down", "text/plain"};
      pending_left = pending_each;
      nlohmann::json r = {{"state", "st-e2e"}, {"url", base + "/line/authorize?state=st-e2e"}};
      return {200, r.dump()};
    }
    if (t.starts_with("/r/line/poll?state=")) {
      if (pending_left > 0) {
        --pending_left;
        return {200, R"({"pending":true})"};
      }
      return {200, R"({"token":"tok-e2e","tunnel_id":"tun-e2e"})"};
    }
    return {404, "not found", "text/plain"};
  });

  std::printf("port %u\n", unsigned(hub.port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
