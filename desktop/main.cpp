// brimvalent-desktop: the photographer's window. Starts the server on a local port with the inbox
// folder, shows the machine's status and guest links, adds photo folders, signs in with LINE to
// open the tunnel and opens the admin pages in the browser. Reads no arguments and no
// configuration of its own; ends when its window is closed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/app.hpp"
#include "desktop/commands.hpp"
#include "desktop/handle.hpp"
#include "desktop/line.hpp"
#include "desktop/server_link.hpp"
#include "desktop/server_task.hpp"
#include "desktop/shell/application.hpp"

namespace {

using namespace brimvalent_desktop;

// A fatal stop, with the exit status of a program that gave up.
[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

shell::Config config() {
  shell::Config c;
  c.product_name = "Brimvalent";
  c.identifier = "app.brimvalent.Desktop";
  c.version = VERSION;
  c.window = {"main", "Brimvalent — เครื่องช่างภาพ", 480, 760, 420, 560};
  c.page = "index.html";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};
  return c;
}

// Builds the application context on a thread with an 8 MiB stack and waits for it.
zelvora::Result<std::shared_ptr<const shell::Context>> context_on_big_stack() {
  struct Job {
    std::optional<zelvora::Result<std::shared_ptr<const shell::Context>>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        static_cast<Job*>(data)->result.emplace(shell::build_context(config()));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

// How long a closed window waits for its server to answer the requests in flight. The window is
// already gone by then: only the process stays a little longer.
constexpr auto kServerStopLimit = std::chrono::seconds(5);

// Whether the server task is still running. A task that never started a server (no free port, a
// failed start) ends on its own, so a closing window does not wait for it.
struct ServerTaskEnd {
  std::mutex m;
  std::condition_variable cv;
  bool running = false;
};
ServerTaskEnd& server_task_end() {
  static auto* end = new ServerTaskEnd();
  return *end;
}

// Stops the server the way SIGTERM stops the headless one, so that the next start finds its data
// folder cleanly stopped and a deletion in flight is finished, and stops the tunnel agents; waits
// at most kServerStopLimit for both together.
void stop_server() {
  const auto deadline = std::chrono::steady_clock::now() + kServerStopLimit;
  server_link::request_stop();
  tunnel_tasks().cancel();
  auto tunnels = boost::asio::co_spawn(desktop_runtime(), tunnel_tasks().join(), boost::asio::use_future);
  auto& end = server_task_end();
  {
    std::unique_lock lk(end.m);
    if (!end.cv.wait_until(lk, deadline, [&] { return !end.running; })) {
      std::fputs("server still stopping, ending anyway\n", stderr);
    }
  }
  // An agent still closing its connection then is ended with the process.
  (void)tunnels.wait_until(deadline);
}

void setup(Handle app) {
  boost::asio::any_io_executor runtime;
  try {
    runtime = desktop_runtime();
  } catch (const std::exception& e) {
    stop(std::string("failed to create the asynchronous runtime: ") + e.what());
  }
  {
    std::lock_guard lk(server_task_end().m);
    server_task_end().running = true;
  }
  boost::asio::co_spawn(runtime, server_task(std::move(app)), [](std::exception_ptr) {
    auto& end = server_task_end();
    {
      std::lock_guard lk(end.m);
      end.running = false;
    }
    end.cv.notify_all();
  });
}

}  // namespace

int main(int argc, char** argv) {
  shell::Application application;
  application.dialogs().opener();
  // The one App: every handle joins it to the window's facilities.
  auto state = std::make_shared<App>();
  application.setup([state](shell::FacilitiesPtr window) { setup(make_handle(std::move(window), state)); })
      .invoke_handler([state](const shell::FacilitiesPtr& window, const std::string& name,
                              const nlohmann::json& args, boost::asio::any_io_executor async_runtime,
                              CommandReply reply) {
        return handle_command(make_handle(window, state), name, args, std::move(async_runtime), std::move(reply));
      });

  auto context = context_on_big_stack();
  if (!context) {
    std::fprintf(stderr, "error while building the generated application context: %s\n",
                 context.error().full().c_str());
    return 101;
  }
  auto ran = application.run(std::move(*context), argc > 0 ? argv[0] : "brimvalent-desktop");
  if (!ran) stop("error while running Brimvalent desktop: " + ran.error().full());
  stop_server();
  // The process ends with its window. The server's work and the tunnel agents have stopped unless
  // they outlasted the wait above, and the runtime's threads still run: static destructors must
  // not pull their data away from under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
