// The web application's routes: its assets, its icon, and its page for every other GET.
#include <utility>

#include "server/api/handlers.hpp"
#include "server/web_assets/assets.hpp"

namespace zelvora_server::api {

namespace beast_http = boost::beast::http;

namespace {

// A stored file as a body: the writer sends the program's own bytes where they lie, so a client
// that reads slowly holds no copy of the file.
class StoredBody final : public http::BodyStream {
 public:
  explicit StoredBody(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  zelvora::rt::Task<http::Result<size_t>> read(std::span<uint8_t>) override { co_return size_t(0); }
  std::span<const uint8_t> take_held() override { return std::exchange(bytes_, {}); }

 private:
  std::span<const uint8_t> bytes_;
};

http::Response answer(web_assets::Asset asset, std::string content_type) {
  if (auto* stored = std::get_if<std::span<const uint8_t>>(&asset))
    return http::Response::stream(std::make_shared<StoredBody>(*stored), stored->size(), std::move(content_type));
  auto& disk = std::get<web_assets::DiskFile>(asset);
  http::FileRange range{disk.fd, disk.fd->get(), 0, disk.length};
  return http::Response::file(std::move(range), std::move(content_type));
}

}  // namespace

HandlerResult serve_asset(StatePtr state, http::Request& req) {
  const std::string& path = req.param("path");
  if (!web_assets::plain_asset_path(path)) co_return http::Response::text(beast_http::status::not_found, "not found");
  auto asset = co_await web_assets::load(state, "assets/" + path);
  if (!asset) co_return http::Response::text(beast_http::status::not_found, "not found");
  co_return answer(std::move(*asset), std::string(web_assets::mime_for(path)));
}

HandlerResult serve_favicon(StatePtr state, http::Request& req) {
  auto asset = co_await web_assets::load(state, "favicon.svg");
  if (!asset) co_return http::Response::empty(beast_http::status::not_found);
  co_return answer(std::move(*asset), "image/svg+xml");
}

HandlerResult serve_index(StatePtr state, http::Request& req) {
  auto asset = co_await web_assets::load(state, "index.html");
  if (!asset)
    co_return http::Response::text(
        beast_http::status::not_found,
        "frontend build not found — run `" + std::string(web_assets::kWebBuildCommand) + "` in web/");
  co_return answer(std::move(*asset), "text/html; charset=utf-8");
}

}  // namespace zelvora_server::api
