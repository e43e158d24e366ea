/*
 * Carries a command from the page to its handler and the outcome back through one reply callback.
 * dispatch finds the row by name, checks the required text arguments, then either calls an
 * immediate handler on the spot or spawns a coroutine whose completion handler replies. Handlers
 * reach the window and the App state through the Handle they are given. Results travel as JSON and
 * failures as Error, with exceptions from coroutines turned into Error as well.
 */
#include "desktop/commands.hpp"

#include <boost/asio/co_spawn.hpp>

#include <fstream>
#include <iterator>
#include <variant>
#include <vector>

#include "common/text.hpp"
#include "desktop/line.hpp"
#include "desktop/server_link.hpp"

namespace brimvalent_desktop {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;
using zelvora::Error;
using zelvora::Result;

namespace {

// The search resumes behind the inserted text, so a replacement is never scanned again. from must
// not be empty: an empty pattern matches at every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

std::string hub_guest_base(std::string_view hub) {
  std::string s(zelvora::text::trim_view(hub));
  replace_all(s, "wss://", "https://");
  replace_all(s, "ws://", "http://");
  // The stripped view points into s itself, so only its length is used, to cut s in place.
  s.resize(zelvora::text::strip_trailing_slashes(s).size());
  return s;
}

std::optional<std::pair<std::string, std::string>> read_local_admin() {
  std::ifstream in(data_dir() / "local-admin.txt", std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // utf8_lossy leaves valid text unchanged and puts EF BF BD in place of invalid bytes, so the two
  // strings are equal only when the file is valid UTF-8.
  if (in.bad() || zelvora::text::utf8_lossy(bytes) != bytes) return std::nullopt;
  std::string_view text = zelvora::text::trim_view(bytes);
  // The first separator splits the text, so a password may contain " / " but a user name may not:
  // "ann / a / b" gives "ann" and "a / b".
  const size_t sep = text.find(" / ");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string user(text.substr(0, sep));
  std::string password(zelvora::text::trim_view(text.substr(sep + 3)));
  if (user.empty() || password.empty()) return std::nullopt;
  return std::make_pair(std::move(user), std::move(password));
}

// The handle is taken by value, so the coroutine keeps the state alive across its wait. Each field
// is read under its own lock, so a reply may combine values from slightly different moments.
Task<ordered_json> get_status(Handle app) {
  App& state = *app->state();
  const std::optional<uint16_t> port = state.server.read().port;
  const std::string hub = current_hub(state);
  std::string tunnel = state.tunnel_status.read();
  if (tunnel.empty()) tunnel = "ยังไม่เชื่อมต่อ";
  std::string line_user = state.line_user.read();
  auto events = co_await server_link::list_events(state.running.get().value_or(nullptr));
  auto admin = read_local_admin();

  // ordered_json keeps insertion order, so the order of these assignments is the key order the
  // page receives.
  ordered_json out = ordered_json::object();
  out["server_running"] = port.has_value();
  out["port"] = port ? ordered_json(*port) : ordered_json(nullptr);
  out["hub_url"] = hub;
  out["tunnel_status"] = std::move(tunnel);
  out["line_user"] = std::move(line_user);
  ordered_json list = ordered_json::array();
  for (auto& e : events) {
    ordered_json item = ordered_json::object();
    item["slug"] = std::move(e.slug);
    item["title"] = std::move(e.title);
    list.push_back(std::move(item));
  }
  out["events"] = std::move(list);
  out["guest_base"] = hub_guest_base(hub);
  out["local_admin"] = admin ? ordered_json::array({admin->first, admin->second}) : ordered_json(nullptr);
  out["import_dir"] = inbox_dir().string();
  co_return out;
}

Task<Result<ordered_json>> add_photo_folder(Handle app) {
  auto [answer, picked] = oneshot::channel<std::optional<std::string>>();
  app->pick_folder(std::move(answer));
  std::optional<std::optional<std::string>> got = co_await picked.receive();
  // Two layers of optional keep two outcomes apart: an empty outer one means no answer arrived, an
  // empty inner one means the user cancelled, which is a null result and no error.
  if (!got) co_return Error("channel closed");
  if (!*got) co_return ordered_json(nullptr);
  const std::string folder = std::move(**got);
  auto added = co_await server_link::add_import_folder(app->state()->running.get().value_or(nullptr), folder);
  if (!added) co_return Error("เพิ่มโฟลเดอร์ไม่สำเร็จ: " + added.error().message());
  co_return ordered_json(folder);
}

zelvora::Status open_in_browser(Handle app, const std::string& url) {
  if (auto opened = app->open_url(url); !opened) return Error(opened.error().message());
  return {};
}

namespace {

Result<ordered_json> text_result(Result<std::string> r) {
  if (!r) return std::move(r).error();
  return ordered_json(std::move(*r));
}

// The handlers of the table below, taking their arguments as checked by it.
Task<Result<ordered_json>> run_get_status(Handle app, json) { co_return co_await get_status(app); }
Task<Result<ordered_json>> run_line_login(Handle app, json) { co_return text_result(co_await line_login(app)); }
// args is a copy held by the coroutine, because dispatch only borrows the caller's JSON and
// returns before this finishes. at() finds the key because the table row made dispatch check it.
Task<Result<ordered_json>> run_line_connect(Handle app, json args) {
  co_return text_result(co_await line_connect(app, args.at("stateKey").get<std::string>()));
}
Task<Result<ordered_json>> run_add_photo_folder(Handle app, json) { co_return co_await add_photo_folder(app); }
Result<ordered_json> run_open_in_browser(const Handle& app, const json& args) {
  auto r = open_in_browser(app, args.at("url").get<std::string>());
  if (!r) return std::move(r).error();
  return ordered_json(nullptr);
}

// Each command once, with the text arguments it needs and its handler: adding a command is adding
// its row, and a name without a row reaches nothing.
const Command kCommands[] = {
    {"get_status", {}, run_get_status},
    {"line_login", {}, run_line_login},
    {"line_connect", {"stateKey"}, run_line_connect},
    {"add_photo_folder", {}, run_add_photo_folder},
    {"open_in_browser", {"url"}, run_open_in_browser},
};

}  // namespace

std::span<const Command> commands() { return kCommands; }

bool dispatch(std::span<const Command> table, const Handle& app, const std::string& name, const json& args,
              asio::any_io_executor async_runtime, CommandReply reply) {
  const Command* command = nullptr;
  for (const Command& c : table) {
    if (name == c.name) {
      command = &c;
      break;
    }
  }
  if (!command) return false;
  for (std::string_view arg : command->text_args) {
    // Arguments that are not an object count as lacking every name, so they are refused here,
    // while a command without required arguments accepts them.
    auto it = args.is_object() ? args.find(std::string(arg)) : args.end();
    if (it == args.end() || !it->is_string()) {
      reply(Error("invalid args `" + std::string(arg) + "` for command `" + name + "`: expected a text value"));
      return true;
    }
  }
  if (const auto* immediate = std::get_if<Command::Immediate>(&command->run)) {
    reply((*immediate)(app, args));
    return true;
  }
  // Calling the handler only creates the coroutine; co_spawn starts it on async_runtime. reply
  // moves into the completion handler, which outlives this call.
  asio::co_spawn(async_runtime, std::get<Command::Async>(command->run)(app, args),
                 [reply = std::move(reply)](std::exception_ptr e, Result<ordered_json> r) {
                   // When the coroutine threw, r holds no answer of the command, so it is
                   // overwritten with the exception's text before the single reply below.
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       r = Error(ex.what());
                     } catch (...) {
                       r = Error("command failed");
                     }
                   }
                   reply(std::move(r));
                 });
  return true;
}

bool handle_command(const Handle& app, const std::string& name, const json& args, asio::any_io_executor async_runtime,
                    CommandReply reply) {
  return dispatch(commands(), app, name, args, std::move(async_runtime), std::move(reply));
}

}  // namespace brimvalent_desktop
