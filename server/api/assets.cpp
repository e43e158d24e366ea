// The web application's routes: its assets, its icon, and its page for every other GET.
#include "server/api/handlers.hpp"
#include "server/web_assets/assets.hpp"

namespace zelvora_server::api {

namespace beast_http = boost::beast::http;

HandlerResult serve_asset(StatePtr state, http::Request& req) {
  const std::string& path = req.param("path");
  if (!web_assets::plain_asset_path(path)) co_return http::Response::text(beast_http::status::not_found, "not found");
  auto data = co_await web_assets::load(state, "assets/" + path);
  if (!data) co_return http::Response::text(beast_http::status::not_found, "not found");
  co_return http::Response::bytes(std::move(*data), std::string(web_assets::mime_for(path)));
}

HandlerResult serve_favicon(StatePtr state, http::Request& req) {
  auto data = co_await web_assets::load(state, "favicon.svg");
  if (!data) co_return http::Response::empty(beast_http::status::not_found);
  co_return http::Response::bytes(std::move(*data), "image/svg+xml");
}

HandlerResult serve_index(StatePtr state, http::Request& req) {
  auto data = co_await web_assets::load(state, "index.html");
  if (!data)
    co_return http::Response::text(
        beast_http::status::not_found,
        "frontend build not found — run `" + std::string(web_assets::kWebBuildCommand) + "` in web/");
  co_return http::Response::bytes(std::move(*data), "text/html; charset=utf-8");
}

}  // namespace zelvora_server::api
