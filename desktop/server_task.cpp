#include "desktop/server_task.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/app.hpp"
#include "desktop/server_link.hpp"

namespace brimvalent_desktop {

namespace {

// Binds and listens as an ordinary listener would (address reuse on, like the server's own), then
// lets go.
bool can_listen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<uint16_t> choose_port(uint16_t first) {
  for (int i = 0; i < PORT_CHOICES; ++i) {
    const int port = first + i;
    if (port > 65535) break;
    if (can_listen(uint16_t(port))) return uint16_t(port);
  }
  return std::nullopt;
}

namespace {

// The server's life: an error text when it failed to start or stopped with an error, nothing when
// it never started for want of a port (that case has its own line) or stopped cleanly.
boost::asio::awaitable<std::optional<std::string>> serve(Handle app, uint16_t first_port) {
  const std::optional<uint16_t> port = choose_port(first_port);
  if (!port) {
    const std::string line = "no free port " + std::to_string(first_port) + "-" +
                             std::to_string(first_port + PORT_CHOICES - 1) + "\n";
    std::fputs(line.c_str(), stderr);
    co_return std::nullopt;
  }
  app->state()->server.write(ServerInfo{port});

  const std::filesystem::path inbox = inbox_dir();
  std::error_code ignored;
  std::filesystem::create_directories(inbox, ignored);

  // The server stays the App's once started, also after it has stopped: the status lists its events
  // from then on.
  auto keep = [app](server_link::Server started) { app->state()->running.set(std::move(started)); };
  zelvora::Status served = co_await server_link::run_server(data_dir(), inbox, *port, std::move(keep));
  if (!served) co_return served.error().message();
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> server_task(Handle app, uint16_t first_port) {
  // Nobody awaits this task: an exception that ended it would vanish with it, so it is reported
  // like an error the server returned.
  std::optional<std::string> why;
  try {
    why = co_await serve(std::move(app), first_port);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown exception";
  }
  if (why) {
    const std::string line = "server stopped: " + *why + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace brimvalent_desktop
