// The window shell: a small layer of our own over GTK 3 and WebKitGTK that gives the desktop
// program one window showing a page stored inside the executable, a command bridge and events for
// that page, a native folder picker and a URL opener.
//
//   Application app;
//   app.dialogs().opener().setup(hook).invoke_handler(handler);
//   auto context = build_context(config);     // the page and icons from the executable's resources
//   app.run(*context, argv0);                 // returns when the application ends
//
// The page sees one global object, `shell`, with
//   shell.invoke(name, args) → Promise: the command's JSON result, or rejected with its failure text
//   shell.listen(name, callback) → a function that stops listening; callback(payload text)
// Only the application's own page (served on the `brimvalent:` scheme) gets the object, and the
// shell refuses commands from any other page. The view never leaves that page: every navigation to
// another address (a dropped file, a link, a script) is refused.
//
// When the environment carries WEBKIT_INSPECTOR_SERVER (set by WebKitWebDriver when it starts the
// program) the view allows automation and answers the automation session with the main window.
//
// The shell knows nothing of the program's state: the setup hook and the command handler get the
// window's facilities (facilities.hpp), and the program keeps its state beside them.
//
// Thread-safety: the builder calls and `run` belong to the main thread. The facilities given to the
// setup hook and to commands may be used from any thread: the shell moves toolkit work to the main
// thread itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "desktop/shell/facilities.hpp"

namespace brimvalent_desktop::shell {

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0, height = 0;          // initial size, logical pixels
  int min_width = 0, min_height = 0;  // minimum size
};

struct Config {
  std::string product_name;
  std::string identifier;  // reverse-domain application id
  std::string version;
  WindowConfig window;
  std::string page;                // resource name of the window's page
  std::vector<std::string> icons;  // resource names of the window's icons (PNG), small to large
};

// The configuration together with what it needs from the executable's resources.
struct Context;
zelvora::Result<std::shared_ptr<const Context>> build_context(Config config);

// Runs a command, or returns false when `name` is none (the shell then refuses the call).
using InvokeHandler = std::function<bool(const FacilitiesPtr& window, const std::string& name,
                                         const nlohmann::json& args, boost::asio::any_io_executor async_runtime,
                                         CommandReply reply)>;

class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  Application& dialogs();  // the native folder picker
  Application& opener();   // URLs in the default handler; link clicks that would open a new view
  // Called once on the main thread while the application starts, after the window exists.
  Application& setup(std::function<void(FacilitiesPtr)> hook);
  Application& invoke_handler(InvokeHandler handler);

  // Opens the display and runs the application until its window is closed.
  zelvora::Status run(std::shared_ptr<const Context> context, const char* argv0);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The shell's own runtime for asynchronous commands (never the desktop runtime).
boost::asio::any_io_executor command_runtime();

}  // namespace brimvalent_desktop::shell
