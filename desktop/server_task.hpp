// The server task: chooses a local port, records it in App, prepares the inbox folder and runs the
// server until it is stopped (main stops it when the window closes); once the server has started,
// App keeps it for the commands. Runs once per process on the desktop runtime; nothing restarts the
// server when it stops, and neither the recorded port nor the server is ever taken back.
//
// Thread-safety: `choose_port` may run anywhere; `server_task` is one task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "desktop/handle.hpp"

namespace brimvalent_desktop {

inline constexpr uint16_t FIRST_PORT = 8080;
inline constexpr int PORT_CHOICES = 10;

// The first of `first`, first + 1, …, first + 9 that a listener can bind on 127.0.0.1; the
// listener is closed at once, so the port is only probed.
std::optional<uint16_t> choose_port(uint16_t first = FIRST_PORT);

// Nobody awaits it: however it ends with an error (returned by the server or an exception), it
// says so in the line "server stopped: …" on standard error.
// `first_port` exists for tests, so that they never depend on what else uses 8080.
boost::asio::awaitable<void> server_task(Handle app, uint16_t first_port = FIRST_PORT);

}  // namespace brimvalent_desktop
