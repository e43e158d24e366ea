// The commands the desktop page calls through the bridge, and the handler that dispatches them.
//
//   get_status        async      → DesktopStatus (JSON object, keys in declared order)
//   line_login        async      → the state key                      (line.hpp)
//   line_connect      async      stateKey: text → the tunnel id        (line.hpp)
//   add_photo_folder  async      → the folder as text, or null when the picker was cancelled
//   open_in_browser   immediate  url: text → null
//
// A command's failure is a text for the page: the message of the returned error. Names match
// exactly; a required argument that is missing or not text is refused before the command runs.
// Asynchronous commands run on the shell's runtime, each call on its own; the immediate one runs on
// the calling (main) thread.
//
// Thread-safety: the functions may run concurrently; each touches App one lock at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "desktop/handle.hpp"

namespace brimvalent_desktop {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// What get_status replies, as JSON.
Task<nlohmann::ordered_json> get_status(Handle app);

// Picks a folder and hands it to the server's importer. The result is the folder's text as the
// picker gave it, or null when the picker was cancelled.
Task<zelvora::Result<nlohmann::ordered_json>> add_photo_folder(Handle app);

zelvora::Status open_in_browser(Handle app, const std::string& url);

// The local administrator's user name and password from local-admin.txt in the data folder, read
// at each call; nothing when the file is missing, unreadable, not UTF-8 or not "<user> / <password>".
std::optional<std::pair<std::string, std::string>> read_local_admin();

// A hub address as the base of guest links: trimmed, "wss://" → "https://", "ws://" → "http://"
// (every occurrence), trailing "/" removed.
std::string hub_guest_base(std::string_view hub);

// One command of the bridge: its name, the text arguments it requires (checked before it runs, so
// a handler may take them as given) and its handler, which either answers at once on the calling
// thread or runs as a task on the shell's runtime.
struct Command {
  using Immediate = zelvora::Result<nlohmann::ordered_json> (*)(const Handle& app, const nlohmann::json& args);
  using Async = Task<zelvora::Result<nlohmann::ordered_json>> (*)(Handle app, nlohmann::json args);
  std::string_view name;
  std::vector<std::string_view> text_args;
  std::variant<Immediate, Async> run;
};

// The desktop's commands, as listed above: the one table the handler dispatches on.
std::span<const Command> commands();

// Runs the command of `table` named exactly `name`. Returns false when there is none: nothing runs
// and `reply` is not called. Otherwise `reply` is called exactly once, from any thread, with the
// result or the failure text (a refused argument included).
bool dispatch(std::span<const Command> table, const Handle& app, const std::string& name, const nlohmann::json& args,
              boost::asio::any_io_executor async_runtime, CommandReply reply);

// The command handler: `dispatch` on `commands()`. Returns false when `name` is no command (the
// shell rejects the call itself).
bool handle_command(const Handle& app, const std::string& name, const nlohmann::json& args,
                    boost::asio::any_io_executor async_runtime, CommandReply reply);

}  // namespace brimvalent_desktop
