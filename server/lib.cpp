/*
 * Brings the HTTP server up step by step, serves with it, and turns process signals into the end
 * of serving. Configuration and database pool go into one shared state, which is passed to the
 * background work and captured by the route handlers; router and listening socket then travel to
 * serve_http inside a Started. Errors of configuration, database, import folder or bind come back
 * through the Result and end the start. The signal side stands apart: one hub per process wakes
 * whoever awaits shutdown_signal, and run_server hands that task to serve_http as its stop.
 */
#include "server/lib.hpp"

#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <iostream>
#include <sys/stat.h>

#include "server/assets.hpp"
#include "server/auth.hpp"
#include "server/diag/diag.hpp"
#include "server/faces/startup.hpp"
#include "server/handlers.hpp"
#include "server/http/extract.hpp"
#include "server/http/server.hpp"
#include "server/importer.hpp"
#include "server/pipeline/worker.hpp"
#include "server/runtime/open_files.hpp"

namespace zelvora_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using zelvora::rt::Task;
using Level = zelvora::diag::Level;

// The slot is allocated once and never freed, so work still running while the process exits cannot
// find it destroyed.
zelvora::rt::OnceCell<StatePtr>& server_state_slot() {
  static auto* slot = new zelvora::rt::OnceCell<StatePtr>();
  return *slot;
}

// Answers without touching the state or the database, so it shows only that requests are being
// served.
Task<http::Response> health(StatePtr, http::Request&) { co_return http::Response::json_text("{\"ok\":true}"); }

Task<http::Response> meta(StatePtr state, http::Request&) {
  auto slot = state->face.get();
  nlohmann::json j = nlohmann::json::object();
  // An empty slot counts as not ready, so this is false rather than an error while no engine is
  // there.
  j["face_ready"] = slot && slot->is_ready();
  j["version"] = VERSION;
  co_return http::json(j);
}

std::shared_ptr<const http::Router> build_router(StatePtr state) {
  auto r = std::make_shared<http::Router>();
  // Binds a handler of signature (StatePtr, Request&) to this server's state.
  auto h = [state](HandlerResult (*fn)(StatePtr, http::Request&)) {
    // The state is captured by value, so the router shares ownership of it. The request is passed
    // on by reference and must outlive the handler's coroutine.
    return [state, fn](http::Request& req) { return fn(state, req); };
  };
  r->get("/api/health", h(health));
  r->get("/api/meta", h(meta));
  r->get("/api/manifest", h(events::manifest));
  r->get("/api/auth/status", h(auth::auth_status));
  r->post("/api/auth/setup", h(auth::auth_setup));
  r->post("/api/auth/login", h(auth::auth_login));
  r->post("/api/auth/logout", h(auth::auth_logout));
  r->get("/api/auth/me", h(auth::auth_me));
  r->post("/api/agent/login", h(auth::agent_login));
  r->get("/api/events", h(events::list_events));
  r->post("/api/events", h(events::create_event));
  r->get("/api/events/{id}", h(events::get_event));
  r->patch("/api/events/{id}", h(events::update_event));
  r->del("/api/events/{id}", h(events::delete_event));
  r->post("/api/events/{id}/token", h(events::rotate_upload_token));
  r->get("/api/events/{id}/qr.png", h(events::event_qr_png));
  r->get("/api/events/{id}/photos", h(photos::list_photos));
  r->post("/api/events/{id}/photos", h(photos::upload_photos));
  r->get("/api/events/{id}/download.zip", h(photos::download_event_zip));
  r->del("/api/photos/{id}", h(photos::delete_photo));
  r->get("/api/photos/{id}/file", h(photos::photo_file));
  r->get("/api/g/{slug}/info", h(guest::guest_info));
  r->post("/api/g/{slug}/unlock", h(guest::guest_unlock));
  r->get("/api/g/{slug}/summary", h(guest::guest_summary));
  r->get("/api/g/{slug}/photos", h(guest::guest_photos));
  r->post("/api/g/{slug}/faces/search", h(guest::guest_face_search));
  r->post("/api/g/{slug}/faces/download", h(guest::guest_faces_download));
  r->get("/assets/{*path}", h(serve_asset));
  r->get("/favicon.svg", h(serve_favicon));
  // Takes what no route above matches: /admin, which the start banner prints, has no route of its
  // own and arrives here.
  r->fallback(h(serve_index));
  return r;
}

std::string start_banner(const Config& config, const std::filesystem::path& data_dir, uint16_t port,
                         const zelvora::rt::OpenFiles& files) {
  std::string p = std::to_string(port);
  std::string rule;
  // Appended one by one because the character takes three bytes in UTF-8: 44 columns make 132
  // bytes, which the fill constructor of std::string cannot build from a single char.
  for (int i = 0; i < 44; ++i) rule += "\u2500";
  std::string out = "\n";
  out += "  \u25C9 Brimvalent server v" + std::string(VERSION) + "\n";
  out += "  " + rule + "\n";
  out += "  API      http://localhost:" + p + "/api/health\n";
  out += "  Admin UI http://localhost:" + p + "/admin\n";
  out += "  Data     " + data_dir.string() + "\n";
  struct stat st;
  // Every stat failure counts as a missing build, and it only adds a warning: the API works
  // without the front end.
  if (::stat(config.web_dist.c_str(), &st) != 0) {
    out += "  \u26A0 frontend build not found at " + config.web_dist.string() + " \u2014 run `" +
           std::string(kWebBuildCommand) + "` in web/ (dev mode: `" + std::string(kWebDevCommand) + "`)\n";
  }
  if (files.low()) {
    out += "  \u26A0 open-file limit " + std::to_string(files.limit) + ": at most " +
           std::to_string(files.max_connections) + " connections at once (raise the hard limit, `ulimit -Hn`)\n";
  }
  out += "\n";
  return out;
}

Task<Result<Started>> start_server(std::filesystem::path data_dir, std::optional<std::filesystem::path> import_dir,
                                   std::optional<std::string> event, uint16_t port) {
  // Descriptors for every connection and file the server will hold: the soft limit goes up to the
  // hard one before anything is opened.
  zelvora::rt::raise_open_files();
  // Configuration (creates the data folder and the secret).
  auto cfg = co_await zelvora::rt::spawn_blocking([&] { return Config::load(data_dir); });
  // Two layers of failure: the outer result belongs to the blocking job itself, the inner one is
  // what Config::load answered. The pool below is checked the same way.
  if (!cfg) co_return cfg.error();
  if (!*cfg) co_return cfg->error();
  // Database and schema.
  auto pool = co_await zelvora::rt::spawn_blocking([&] { return db::Pool::open(data_dir / "zelvora.db"); });
  if (!pool) co_return pool.error();
  if (!*pool) co_return pool->error();
  std::shared_ptr<db::Pool> p = std::move(pool->value());
  // The schema must be in place before the state is published and the workers start, since they
  // use this pool.
  if (auto s = co_await p->run_schema(); !s) co_return s.error();
  // State, published once per process.
  auto state = std::make_shared<ServerState>(std::move(cfg->value()), p);
  server_state_slot().set(state);
  // Local administrator: a failure is only reported, the server is usable without it.
  if (auto admin = co_await auth::ensure_local_admin(state); !admin)
    zelvora::diag::emit(Level::Warning, "zelvora_server", "local admin provisioning failed: " + admin.error().full());
  // Face-engine loader.
  zelvora::rt::spawn(faces::face_engine_startup(state));
  // Processing workers and restart recovery.
  pipeline::start(state);
  // Import folder.
  if (import_dir) {
    // A path that cannot be resolved is kept as given, so the error below can still name it. The
    // error_code overload makes is_directory answer false instead of throwing. Capturing
    // import_dir by reference holds because this coroutine's frame keeps it while the job is
    // awaited.
    auto check = [&import_dir]() -> std::pair<std::filesystem::path, bool> {
      std::error_code ec;
      std::filesystem::path resolved = std::filesystem::canonical(*import_dir, ec);
      if (ec) resolved = *import_dir;
      return {resolved, std::filesystem::is_directory(resolved, ec)};
    };
    auto checked = co_await zelvora::rt::spawn_blocking(std::move(check));
    if (!checked) co_return checked.error();
    std::filesystem::path folder = std::move(checked->first);
    // The Thai text says "is not a folder"; a path that does not exist gets the same message.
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
  // Each step runs only if those before it succeeded, so ec keeps the first failure. With the port
  // already taken, bind sets ec, listen is skipped and the caller gets that message as an Io
  // error. The address option must be set before bind to have effect; it lets a restart bind while
  // old connections linger in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Error(ec.message(), zelvora::ErrorKind::Io);
  // Asked of the socket because port 0 lets the kernel choose. Connections arriving from here on
  // wait in the listen queue until serve_http accepts them.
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

namespace {
// The process-wide listener for SIGINT and SIGTERM. Once installed it stays: later signals are
// taken (and ignored) instead of ending the process.
struct SignalHub {
  asio::signal_set set{zelvora::rt::io()};
  // Guards waiting and installed, which the signal handler and callers of shutdown_signal may
  // touch from different threads.
  std::mutex m;
  std::vector<std::shared_ptr<zelvora::rt::Notify>> waiting;
  bool installed = false;
  boost::system::error_code install_error;

  // One async_wait delivers one signal, so the handler arms itself again; a signal landing in
  // between is queued by the signal_set. The list is swapped out under the lock and notified after
  // it is released, so each waiter is woken once and no notify runs with the lock held. A
  // cancelled wait is not renewed.
  void arm() {
    set.async_wait([this](boost::system::error_code ec, int) {
      if (ec == asio::error::operation_aborted) return;
      std::vector<std::shared_ptr<zelvora::rt::Notify>> w;
      {
        std::lock_guard lk(m);
        w.swap(waiting);
      }
      for (auto& n : w) n->notify_one();
      arm();
    });
  }
};
// Never freed, because the pending wait holds a pointer to the hub.
SignalHub& signal_hub() {
  static auto* hub = new SignalHub();
  return *hub;
}
}  // namespace

Task<void> shutdown_signal() {
  auto& hub = signal_hub();
  auto me = std::make_shared<zelvora::rt::Notify>();
  bool sigterm_failed = false;
  {
    std::lock_guard lk(hub.m);
    if (!hub.installed) {
      hub.installed = true;
      boost::system::error_code ec;
      hub.set.add(SIGTERM, ec);
      if (ec) sigterm_failed = true;
      boost::system::error_code ec2;
      hub.set.add(SIGINT, ec2);
      // SIGTERM's error takes precedence. It is kept in the hub so that later callers, who skip
      // the installation, also return at once.
      hub.install_error = ec ? ec : ec2;
      hub.arm();
    }
    // Still under the lock that arm's handler takes: a signal arriving right after arming waits
    // until this entry is in the list, and so is not missed.
    hub.waiting.push_back(me);
  }
  if (sigterm_failed) {
    // Without a SIGTERM listener the server cannot be stopped cleanly: serving ends at once.
    std::fprintf(stderr, "install SIGTERM handler\n");
    co_return;
  }
  if (hub.install_error) co_return;  // no SIGINT listener: counts as a received signal
  // A wait that ends after 24 hours without a notification is simply begun again, so elapsed time
  // is never taken for a signal.
  while (!co_await me->wait_for(std::chrono::hours(24))) {
  }
}

Task<Result<void>> run_server(std::filesystem::path data_dir, std::optional<std::filesystem::path> import_dir,
                              std::optional<std::string> event, uint16_t port) {
  auto started = co_await start_server(data_dir, import_dir, event, port);
  if (!started) co_return started.error();
  // Printed only once the bind has succeeded, with the port really bound; data_dir was copied into
  // start_server because it is needed again here.
  std::cout << start_banner(started->state->config, data_dir, started->port, zelvora::rt::open_files())
            << std::flush;
  co_return co_await serve_http(std::move(started->acceptor), started->router, shutdown_signal());
}

}  // namespace zelvora_server
