#include "server/app/server.hpp"

#include <iostream>

#include "server/app/banner.hpp"
#include "server/app/routes.hpp"
#include "server/app/signals.hpp"
#include "server/auth/auth.hpp"
#include "server/diag/diag.hpp"
#include "server/faces/startup.hpp"
#include "server/http/server.hpp"
#include "server/importer/importer.hpp"
#include "server/photos/content.hpp"
#include "server/pipeline/worker.hpp"
#include "server/runtime/open_files.hpp"

namespace zelvora_server::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using zelvora::rt::Task;
using Level = zelvora::diag::Level;

Task<Result<Started>> start_server(std::filesystem::path data_dir, std::optional<std::filesystem::path> import_dir,
                                   std::optional<std::string> event, uint16_t port) {
  // Descriptors for every connection and file the server will hold: the soft limit goes up to the
  // hard one before anything is opened.
  zelvora::rt::raise_open_files();
  // Freed memory goes back to the system after a burst instead of staying with the process.
  zelvora::rt::tune_allocator();
  zelvora::rt::start_memory_trimmer();
  // Configuration (creates the data folder and the secret).
  auto cfg = co_await zelvora::rt::spawn_blocking([&] { return Config::load(data_dir); });
  if (!cfg) co_return cfg.error();
  if (!*cfg) co_return cfg->error();
  // Database and schema.
  auto pool = co_await zelvora::rt::spawn_blocking([&] { return db::Pool::open(data_dir / "zelvora.db"); });
  if (!pool) co_return pool.error();
  if (!*pool) co_return pool->error();
  std::shared_ptr<db::Pool> p = std::move(pool->value());
  if (auto s = co_await p->run_schema(); !s) co_return s.error();
  // State, published once per process.
  auto state = std::make_shared<ServerState>(std::move(cfg->value()), p);
  server_state_slot().set(state);
  // Local administrator: a failure is only reported, the server is usable without it.
  if (auto admin = co_await auth::ensure_local_admin(state); !admin)
    zelvora::diag::emit(Level::Warning, "zelvora_server", "local admin provisioning failed: " + admin.error().full());
  // Restart recovery, before the face-engine loader and the workers: the loader's update of the
  // waiting face work must see what the recovery puts back into it (else a photo re-queued after
  // that update stays queued while all others are unavailable), and a photo a worker had already
  // claimed must not be put back under its feet.
  auto store = co_await zelvora::rt::spawn_blocking([&] { return photos::recover_store(*p, state->config); });
  if (!store || !*store)
    zelvora::diag::emit(Level::Warning, "zelvora_server",
                        "store recovery failed: " + (!store ? store.error().full() : store->error().full()));
  co_await pipeline::requeue_interrupted(state);
  // Face-engine loader.
  zelvora::rt::spawn(faces::face_engine_startup(state));
  // Processing workers.
  pipeline::start(state);
  // Import folder.
  if (import_dir) {
    auto check = [&import_dir]() -> std::pair<std::filesystem::path, bool> {
      std::error_code ec;
      std::filesystem::path resolved = std::filesystem::canonical(*import_dir, ec);
      if (ec) resolved = *import_dir;
      return {resolved, std::filesystem::is_directory(resolved, ec)};
    };
    auto checked = co_await zelvora::rt::spawn_blocking(std::move(check));
    if (!checked) co_return checked.error();
    std::filesystem::path folder = std::move(checked->first);
    if (!checked->second) co_return Error("--import-dir " + folder.string() + " ไม่ใช่โฟลเดอร์");
    auto event_id = co_await importer::resolve_import_event(state, folder, event);
    if (!event_id) co_return event_id.error();
    importer::start(state, std::move(*event_id), std::move(folder));
  }
  // Router.
  auto router = build_router(state);
  // Bind 0.0.0.0:<port>.
  tcp::acceptor acceptor(zelvora::rt::io());
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::any(), port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Error(ec.message(), zelvora::ErrorKind::Io);
  uint16_t bound = acceptor.local_endpoint().port();
  co_return Started{state, router, std::move(acceptor), bound};
}

Task<Result<void>> serve_http(tcp::acceptor listener, std::shared_ptr<const http::Router> router, Task<void> stop) {
  boost::system::error_code ec;
  auto ep = listener.local_endpoint(ec);
  zelvora::diag::emit(Level::Info, "zelvora_server",
                      "listening on " + ep.address().to_string() + ":" + std::to_string(ep.port()));
  co_return co_await http::serve(std::move(listener), std::move(router), std::move(stop),
                                 zelvora::rt::open_files().max_connections);
}

Task<Result<void>> run_server(std::filesystem::path data_dir, std::optional<std::filesystem::path> import_dir,
                              std::optional<std::string> event, uint16_t port) {
  auto started = co_await start_server(data_dir, import_dir, event, port);
  if (!started) co_return started.error();
  std::cout << start_banner(started->state->config, data_dir, started->port, zelvora::rt::open_files())
            << std::flush;
  co_return co_await serve_http(std::move(started->acceptor), started->router, shutdown_signal());
}

}  // namespace zelvora_server::app
