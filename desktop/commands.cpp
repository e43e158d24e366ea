#include "desktop/commands.hpp"

#include <boost/asio/co_spawn.hpp>

#include <fstream>
#include <iterator>
#include <vector>

#include "agent/text.hpp"
#include "desktop/line.hpp"
#include "desktop/server_link.hpp"

namespace brimvalent_desktop {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;
using zelvora::Error;
using zelvora::Result;

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

std::string hub_guest_base(std::string_view hub) {
  std::string s(zelvora_agent::text::trim_unicode(hub));
  replace_all(s, "wss://", "https://");
  replace_all(s, "ws://", "http://");
  s.resize(zelvora_agent::text::strip_trailing_slashes(s).size());
  return s;
}

std::optional<std::pair<std::string, std::string>> read_local_admin() {
  std::ifstream in(data_dir() / "local-admin.txt", std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || zelvora_agent::text::utf8_lossy(bytes) != bytes) return std::nullopt;
  std::string_view text = zelvora_agent::text::trim_unicode(bytes);
  const size_t sep = text.find(" / ");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string user(text.substr(0, sep));
  std::string password(zelvora_agent::text::trim_unicode(text.substr(sep + 3)));
  if (user.empty() || password.empty()) return std::nullopt;
  return std::make_pair(std::move(user), std::move(password));
}

Task<ordered_json> get_status(Handle app) {
  App& state = *app->state();
  const std::optional<uint16_t> port = state.server.read().port;
  const std::string hub = current_hub(state);
  std::string tunnel = state.tunnel_status.read();
  if (tunnel.empty()) tunnel = "ยังไม่เชื่อมต่อ";
  std::string line_user = state.line_user.read();
  auto events = co_await server_link::list_events();
  auto admin = read_local_admin();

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
  if (!got) co_return Error("channel closed");
  if (!*got) co_return ordered_json(nullptr);
  const std::string folder = std::move(**got);
  auto added = co_await server_link::add_import_folder(folder);
  if (!added) co_return Error("เพิ่มโฟลเดอร์ไม่สำเร็จ: " + added.error().message());
  co_return ordered_json(folder);
}

zelvora::Status open_in_browser(Handle app, const std::string& url) {
  if (auto opened = app->open_url(url); !opened) return Error(opened.error().message());
  return {};
}

namespace {

// Text arguments a command requires, checked before it runs.
struct Signature {
  const char* name;
  std::vector<const char*> text_args;
};
const Signature kCommands[] = {
    {"get_status", {}},
    {"line_login", {}},
    {"line_connect", {"stateKey"}},
    {"add_photo_folder", {}},
    {"open_in_browser", {"url"}},
};

Result<ordered_json> text_result(Result<std::string> r) {
  if (!r) return std::move(r).error();
  return ordered_json(std::move(*r));
}

Task<Result<ordered_json>> run_async(Handle app, std::string name, json args) {
  if (name == "get_status") co_return co_await get_status(app);
  if (name == "line_login") co_return text_result(co_await line_login(app));
  if (name == "line_connect") co_return text_result(co_await line_connect(app, args.at("stateKey").get<std::string>()));
  co_return co_await add_photo_folder(app);
}

}  // namespace

bool handle_command(const Handle& app, const std::string& name, const json& args, asio::any_io_executor async_runtime,
                    CommandReply reply) {
  const Signature* command = nullptr;
  for (const auto& c : kCommands) {
    if (name == c.name) command = &c;
  }
  if (!command) return false;
  for (const char* arg : command->text_args) {
    auto it = args.is_object() ? args.find(arg) : args.end();
    if (it == args.end() || !it->is_string()) {
      reply(Error("invalid args `" + std::string(arg) + "` for command `" + name + "`: expected a text value"));
      return true;
    }
  }
  if (name == "open_in_browser") {
    auto r = open_in_browser(app, args.at("url").get<std::string>());
    reply(r ? Result<ordered_json>(ordered_json(nullptr)) : Result<ordered_json>(std::move(r).error()));
    return true;
  }
  asio::co_spawn(async_runtime, run_async(app, name, args),
                 [reply = std::move(reply)](std::exception_ptr e, Result<ordered_json> r) {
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

}  // namespace brimvalent_desktop
