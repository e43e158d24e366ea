/*
 * Derives the desktop's folders from the home directory at each call and picks the hub address,
 * where a stored one wins over server_link's default. The runtime also comes from server_link.
 */
#include "desktop/app.hpp"

#include "common/data_folder.hpp"
#include "desktop/server_link.hpp"

namespace brimvalent_desktop {

namespace fs = std::filesystem;

fs::path home_dir() { return zelvora::data_folder::home(zelvora::data_folder::Home::Utf8); }

fs::path inbox_dir() { return zelvora::data_folder::inbox(home_dir()); }

fs::path data_dir() { return zelvora::data_folder::data(home_dir()); }

std::string current_hub(const App& app) {
  std::string stored = app.hub_url.read();
  if (!stored.empty()) return stored;
  return server_link::default_hub();
}

boost::asio::any_io_executor desktop_runtime() { return server_link::server_runtime(); }

}  // namespace brimvalent_desktop
