#include "desktop/app.hpp"

#include <cstdlib>

#include "agent/text.hpp"
#include "desktop/server_link.hpp"

namespace brimvalent_desktop {

namespace fs = std::filesystem;

namespace {
bool valid_utf8(std::string_view s) { return zelvora_agent::text::utf8_lossy(s) == s; }
}  // namespace

fs::path home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !valid_utf8(home)) return fs::path(".");
  return fs::path(home);
}

fs::path inbox_dir() { return home_dir() / "Pictures" / "Brimvalent-Inbox"; }

fs::path data_dir() { return home_dir() / ".brimvalent"; }

std::string current_hub(const App& app) {
  std::string stored = app.hub_url.read();
  if (!stored.empty()) return stored;
  return server_link::default_hub();
}

boost::asio::any_io_executor desktop_runtime() { return server_link::server_runtime(); }

}  // namespace brimvalent_desktop
