#include "server/app/server.hpp"

#include <iostream>
#include <mutex>
#include <vector>

#include "server/app/banner.hpp"
#include "server/app/data_lock.hpp"
#include "server/api/routes.hpp"
#include "server/app/signals.hpp"
#include "server/auth/auth.hpp"
#include "common/diag.hpp"
#include "server/faces/startup.hpp"
#include "server/http/server.hpp"
#include "server/importer/importer.hpp"
#include "server/photos/content.hpp"
#include "server/photos/recovery.hpp"
#include "server/pipeline/worker.hpp"
#include "common/runtime/open_files.hpp"

namespace zelvora_server::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using zelvora::rt::Task;
using Level = zelvora::diag::Level;

namespace {

void report_store_recovery(const Result<photos::Recovered>& store) {
  if (!store) zelvora::diag::emit(Level::Warning, "zelvora_server", "store recovery failed: " + store.error().full());
}

// The store's recovery after a clean stop, once the server listens (photos/recovery.hpp), then the
// removal of what deletions freed and an older server may have left on the list.
Task<void> recover_store_later(StatePtr state, timespec changed_before) {
  auto job = [state, changed_before] {
    return photos::recover_after_clean_stop(*state->pool, state->config, changed_before);
  };
  auto store = co_await zelvora::rt::spawn_blocking(std::move(job));
  report_store_recovery(store);
  if (store && store->put_back > 0) photos::remove_freed(state);
}

// What the start checks and binds before any background work begins: the import folder (canonical)
// and the event it feeds, and the listener.
struct Prepared {
  std::optional<std::pair<std::string, std::filesystem::path>> import;  // event id, folder
  tcp::acceptor acceptor;
};

// The steps that can still fail the start once the state exists: the import folder, the port,
// then the folder's event. The port comes before the event, which a start without an event
// selector creates: a start that fails on its port leaves no new event behind.
Task<Result<Prepared>> prepare(StatePtr state, std::optional<std::filesystem::path> import_dir,
                               std::optional<std::string> event, uint16_t port) {
  std::optional<std::filesystem::path> folder;
  if (import_dir) {
    auto check = [&import_dir]() -> std::pair<std::filesystem::path, bool> {
      std::error_code ec;
      std::filesystem::path resolved = std::filesystem::canonical(*import_dir, ec);
      if (ec) resolved = *import_dir;
      return {resolved, std::filesystem::is_directory(resolved, ec)};
    };
    auto checked = co_await zelvora::rt::spawn_blocking(std::move(check));
    if (!checked) co_return checked.error();
    if (!checked->second) co_return Error("--import-dir " + checked->first.string() + " ไม่ใช่โฟลเดอร์");
    folder = std::move(checked->first);
  }
  // Bind 0.0.0.0:<port>. Connections that arrive before serving begins wait in the listen queue.
  tcp::acceptor acceptor(zelvora::rt::io());
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::any(), port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Error(ec.message(), zelvora::ErrorKind::Io);
  std::optional<std::pair<std::string, std::filesystem::path>> import;
  if (folder) {
    auto event_id = co_await importer::resolve_import_event(state, *folder, event);
    if (!event_id) co_return event_id.error();
    import.emplace(std::move(*event_id), std::move(*folder));
  }
  co_return Prepared{std::move(import), std::move(acceptor)};
}

// The data folder opened for this server: its lock (a second server on the same folder stops
// here, before anything in the folder is read or written), the configuration (which creates the
// store's folders and the secret), the database with its schema, and the state built on them.
struct Opened {
  std::shared_ptr<DataLock> lock;
  StatePtr state;
};

Task<Result<Opened>> open_data_folder(std::filesystem::path data_dir) {
  auto locked = co_await zelvora::rt::spawn_blocking([&]() -> Result<std::shared_ptr<DataLock>> {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return Error::io(data_dir.string() + ": " + ec.message());
    return DataLock::take(data_dir);
  });
  if (!locked) co_return locked.error();
  auto cfg = co_await zelvora::rt::spawn_blocking([&] { return Config::load(data_dir); });
  if (!cfg) co_return cfg.error();
  auto pool = co_await zelvora::rt::spawn_blocking([&] { return db::Pool::open(data_dir / "zelvora.db"); });
  if (!pool) co_return pool.error();
  std::shared_ptr<db::Pool> p = std::move(*pool);
  if (auto s = co_await p->run_schema(); !s) co_return s.error();
  co_return Opened{std::move(*locked), std::make_shared<ServerState>(std::move(*cfg), p)};
}

// The background work, once nothing can fail the start any more. The restart recovery comes
// before the face-engine loader and the workers: the loader's update of the waiting face work must
// see what the recovery puts back into it (else a photo re-queued after that update stays queued
// while all others are unavailable), and a photo a worker had already claimed must not be put back
// under its feet. After an unclean stop the store's files are judged first, while nothing else
// writes to the store (photos/recovery.hpp); after a clean stop only leftovers of no photo can be
// there, and they go once the server listens. Either way the files that deletions freed and a stop
// left on their list are removed in the background. Answers how many originals of no photo were
// set aside.
Task<size_t> start_background_work(StatePtr state, const DataLock& lock,
                                   std::optional<std::pair<std::string, std::filesystem::path>> import) {
  size_t set_aside = 0;
  if (lock.unclean()) {
    auto store = co_await zelvora::rt::spawn_blocking(
        [&] { return photos::recover_after_crash(*state->pool, state->config); });
    report_store_recovery(store);
    if (store) set_aside = store->set_aside;
  }
  co_await pipeline::requeue_interrupted(state);
  state->tasks.spawn(faces::face_engine_startup(state));
  pipeline::start(state);
  if (import) importer::start(state, std::move(import->first), std::move(import->second));
  photos::remove_freed(state);
  if (!lock.unclean()) state->tasks.spawn(recover_store_later(state, lock.taken_at()));
  co_return set_aside;
}

}  // namespace

Task<Result<Started>> start_server(std::filesystem::path data_dir, std::optional<std::filesystem::path> import_dir,
                                   std::optional<std::string> event, uint16_t port) {
  // Descriptors for every connection and file the server will hold: the soft limit goes up to the
  // hard one before anything is opened.
  zelvora::rt::raise_open_files();
  // Freed memory goes back to the system after a burst instead of staying with the process.
  zelvora::rt::tune_allocator();
  zelvora::rt::start_memory_trimmer();
  auto opened = co_await open_data_folder(std::move(data_dir));
  if (!opened) co_return opened.error();
  auto [lock, state] = std::move(*opened);
  // A failure here is only reported: the server is usable without its local administrator.
  if (auto admin = co_await auth::ensure_local_admin(state); !admin)
    zelvora::diag::emit(Level::Warning, "zelvora_server", "local admin provisioning failed: " + admin.error().full());
  // Whatever can still fail the start is checked and bound before any background work begins: a
  // start that fails leaves nothing running on the folder whose lock it lets go of as it returns.
  auto prepared = co_await prepare(state, import_dir, event, port);
  if (!prepared) {
    // The task group is closed as well, so that nothing started later through this state runs on
    // the folder without its lock.
    state->tasks.cancel();
    co_await state->tasks.join();
    co_return prepared.error();
  }
  const size_t set_aside = co_await start_background_work(state, *lock, std::move(prepared->import));
  uint16_t bound = prepared->acceptor.local_endpoint().port();
  co_return Started{state, api::build_router(state), std::move(prepared->acceptor), bound, std::move(lock), set_aside};
}

Task<http::Served> serve_http(tcp::acceptor listener, std::shared_ptr<const http::Router> router, Task<void> stop) {
  boost::system::error_code ec;
  auto ep = listener.local_endpoint(ec);
  zelvora::diag::emit(Level::Info, "zelvora_server",
                      "listening on " + ep.address().to_string() + ":" + std::to_string(ep.port()));
  co_return co_await http::serve(std::move(listener), std::move(router), std::move(stop),
                                 zelvora::rt::open_files().max_connections);
}

Task<Result<void>> run_server(std::filesystem::path data_dir, std::optional<std::filesystem::path> import_dir,
                              std::optional<std::string> event, uint16_t port, OnStarted on_started) {
  auto started = co_await start_server(data_dir, import_dir, event, port);
  if (!started) co_return started.error();
  if (on_started) on_started(RunningServer(started->state));
  std::cout << start_banner(started->state->config, data_dir, started->port, zelvora::rt::open_files(),
                            started->set_aside)
            << std::flush;
  auto served = co_await serve_http(std::move(started->acceptor), started->router, shutdown_signal());
  // Every request has been answered, or cut when the drain time ran out; then the background work
  // stops: the workers after the photo each has in hand, the watch tasks after the file each is
  // taking in, the face-engine loader and the store recovery once their blocking part is done (a
  // recovery not begun yet is left for the next start). Only then is the folder clean for the next
  // start, which needs no recovery before it listens, unless a request cut short still had its
  // handler at work (a photo half written by a blocking job): the folder is left marked as
  // running then, so that the next start runs the full recovery. The lock stays held until the
  // process ends all the same.
  if (served.cut > 0)
    zelvora::diag::emit(Level::Warning, "zelvora_server",
                        "stop: " + std::to_string(served.cut) + " connection(s) cut after the drain time, " +
                            std::to_string(served.unfinished) + " with the handler still at work");
  started->state->tasks.cancel();
  co_await started->state->tasks.join();
  std::shared_ptr<DataLock> lock = std::move(started->lock);
  if (served.unfinished == 0) {
    auto mark = [lock] { lock->mark_stopped(); };
    (void)co_await zelvora::rt::spawn_blocking(std::move(mark));
  }
  static auto* held_mutex = new std::mutex();
  static auto* held = new std::vector<std::shared_ptr<DataLock>>();  // until the process ends
  {
    std::lock_guard lk(*held_mutex);
    held->push_back(std::move(lock));
  }
  co_return std::move(served.accepting);
}

}  // namespace zelvora_server::app
