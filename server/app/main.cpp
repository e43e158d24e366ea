// brimvalent-server: runs the server without the desktop window.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "common/data_folder.hpp"
#include "server/app/server.hpp"

namespace fs = std::filesystem;

namespace {

const char* kUsage =
    "usage: brimvalent-server [--data DIR] [--import-dir DIR] [--event ID_OR_SLUG] [--port N]\n"
    "       brimvalent-server fetch-models [--data DIR]\n"
    "\n"
    "Runs the Brimvalent photo server: the admin web app, the guest galleries and the API,\n"
    "and imports every photo that lands in the import folder.\n"
    "\n"
    "  --data DIR          data folder: database, stored photos, secret, face models\n"
    "                      (default: $HOME/.brimvalent)\n"
    "  --import-dir DIR    folder to watch for new photos; it must exist\n"
    "                      (default: $HOME/Pictures/Brimvalent-Inbox, created when missing)\n"
    "  --event ID_OR_SLUG  event that the import folder feeds; without it every start\n"
    "                      creates a new event named after the folder\n"
    "  --port N            TCP port on all IPv4 interfaces (default: 8080)\n"
    "  --help              this text\n"
    "\n"
    "fetch-models tells where the two face models belong; this build cannot download them,\n"
    "so copy det_10g.onnx and w600k_r50.onnx there by hand and restart the server.\n"
    "\n"
    "Settings from the environment: PUBLIC_APP_URL, FACE_THRESHOLD, WEB_DIST, BRIMVALENT_HUB.\n";

// Exit status 2 is for a bad command line; 1 means that the server failed or that fetch-models
// found a model missing.
[[noreturn]] void usage_error(const std::string& msg) {
  std::fprintf(stderr, "brimvalent-server: %s\n\n%s", msg.c_str(), kUsage);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path home_dir = zelvora::data_folder::home(zelvora::data_folder::Home::NonEmpty);
  std::optional<fs::path> data, import_dir;
  std::optional<std::string> event;
  uint16_t port = 8080;

  // The subcommand is recognised only as the first argument. The loop then starts at 2 to step
  // over it; anywhere else the word is refused as an unknown argument.
  bool fetch_models = argc > 1 && std::string(argv[1]) == "fetch-models";
  for (int i = fetch_models ? 2 : 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves the loop's own index past it, so the value is not parsed
    // again as an option. It is taken whatever it looks like: in "--data --port", "--port" becomes
    // the folder.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--data") {
      data = fs::path(value());
    } else if (a == "--import-dir") {
      import_dir = fs::path(value());
    } else if (a == "--event") {
      event = value();
    } else if (a == "--port") {
      std::string v = value();
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      // strtol stops at the first character it cannot use, so "80a" leaves end on 'a' and is
      // refused. Empty text needs its own test, because there end already points at the terminator
      // and n is 0. A number too large for long comes back as the largest or smallest long, which
      // the range test refuses.
      if (v.empty() || *end || n < 0 || n > 65535) usage_error("--port takes a number from 0 to 65535");
      port = uint16_t(n);
    } else {
      usage_error("unknown argument " + a);
    }
  }
  // Filled in after parsing, so both the server and fetch-models work on the same folder, given or
  // default.
  if (!data) data = zelvora::data_folder::data(home_dir);
  if (fetch_models) {
    fs::path models = *data / "models";
    bool det = fs::exists(models / "det_10g.onnx"), rec = fs::exists(models / "w600k_r50.onnx");
    std::printf("face models folder: %s\n  det_10g.onnx   %s\n  w600k_r50.onnx %s\n", models.c_str(),
                det ? "present" : "missing", rec ? "present" : "missing");
    // The exit status tells a script whether both models are in place: 0 only when neither is
    // missing.
    if (det && rec) return 0;
    std::fprintf(stderr,
                 "This build cannot download the models: copy the missing files into the folder above "
                 "and restart the server.\n");
    return 1;
  }
  if (!import_dir) {
    // Only the default folder is created. One named with --import-dir is left as it is, so a
    // mistyped path does not become a new empty folder.
    import_dir = zelvora::data_folder::inbox(home_dir);
    std::error_code ec;
    fs::create_directories(*import_dir, ec);  // as the desktop does; a failure shows up at start
  }

  // Carries the server's result from the runtime's executor to this thread. The completion handler
  // refers to it by reference, which works because main stays in this scope, blocked on the
  // future.
  std::promise<zelvora::Status> done;
  auto fut = done.get_future();
  boost::asio::co_spawn(
      zelvora::rt::executor(),
      zelvora_server::run_server(*data, import_dir, event, port),
      [&done](std::exception_ptr e, zelvora::Status s) {
        // An exception that escapes the coroutine is turned into an ordinary error, so both kinds
        // of failure reach the same report and exit status below.
        if (e) s = zelvora::Error("server failed: " + zelvora::rt::detail::describe_exception(e));
        done.set_value(std::move(s));
      });
  zelvora::Status result = fut.get();
  // Either the start failed before any background work began, or serving has ended (a signal) and
  // the background work has stopped: the workers, the watch tasks and the face-engine loader
  // (waited for, so no thread is inside ONNX Runtime now). The program ends here as any other.
  if (!result) {
    std::fprintf(stderr, "server stopped: %s\n", result.error().full().c_str());
    return 1;
  }
  return 0;
}
