// LINE sign-in from the desktop window and the tunnel task it starts.
//
// The page calls `line_login` (asks the hub to start a LINE Login, opens the LINE page in the
// default browser, returns the state key) and then `line_connect` with that key (waits until the
// photographer has confirmed in LINE, records the tunnel id and starts the tunnel agent on the
// desktop runtime). The agent's status texts reach App and the page through `set_tunnel_status`.
//
// Every successful line_connect starts one more agent in `tunnel_tasks`; nothing stops an earlier
// one but the window's close, which cancels the group and waits for it.
//
// Thread-safety: the commands may run concurrently with each other and with get_status; each App
// lock is taken for one copy or replacement only, never across a wait.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "agent/hub.hpp"
#include "agent/tunnel.hpp"
#include "common/result.hpp"
#include "common/runtime/task_group.hpp"
#include "desktop/handle.hpp"

namespace brimvalent_desktop {

boost::asio::awaitable<zelvora::Result<std::string>> line_login(Handle app);
boost::asio::awaitable<zelvora::Result<std::string>> line_connect(Handle app, std::string state_key);

// Runs the agent until it ends (only with an error, or an exception), which it reports in the line
// "tunnel stopped: …" on standard error, or until its task is cancelled (reported by nobody).
boost::asio::awaitable<void> tunnel_task(zelvora_agent::AgentOptions options);

// The group of the tunnel tasks, on the desktop runtime; made on first use, never destroyed.
zelvora::rt::TaskGroup& tunnel_tasks();

// Stores the text as the tunnel status (when the application has its state) and sends it to the
// page as the event "tunnel-status". Never fails.
void set_tunnel_status(const Handle& app, const std::string& text);

namespace testing {
// Replaces the hub poll of line_connect (tests shorten its 240-second deadline); an empty function
// restores the real one. Not reachable from the product.
using PollFn = std::function<boost::asio::awaitable<zelvora::Result<zelvora_agent::HubSession>>(std::string hub,
                                                                                               std::string state)>;
void set_line_poll(PollFn poll);
}  // namespace testing

}  // namespace brimvalent_desktop
