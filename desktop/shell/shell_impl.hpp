// The shell's private state, shared by its source files. Every GTK and WebKit member belongs to the
// main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <vector>

#include "desktop/shell/application.hpp"

namespace brimvalent_desktop::shell {

struct Context {
  Config config;
  GBytes* page = nullptr;          // the page, uncompressed
  std::vector<GdkPixbuf*> icons;   // small to large
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();
};

struct Application::Impl {
  bool dialogs = false;
  bool opener = false;
  std::function<void(FacilitiesPtr)> setup;
  InvokeHandler invoke;
  std::shared_ptr<const Context> context;
  FacilitiesPtr handle;

  // Main thread only.
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;  // null once its window is destroyed
};

// The facilities given to the setup hook and the commands.
class ShellHandle final : public Facilities {
 public:
  explicit ShellHandle(const std::shared_ptr<Application::Impl>& impl) : impl_(impl) {}
  void emit(const std::string& event, const std::string& payload) override;
  void pick_folder(oneshot::Sender<std::optional<std::string>> answer) override;
  zelvora::Status open_url(const std::string& url) override;

 private:
  // Weak: the Impl owns this handle.
  std::weak_ptr<Application::Impl> impl_;
};

// Whether `uri` is the window's own page (a fragment of it included), served on the program's scheme.
bool is_the_page(const Application::Impl& impl, const char* uri);

// Keeps the view on its own page: every navigation elsewhere is refused. With the opener, http,
// https, mailto and tel links that would open a new view, or that are clicked with Ctrl or Shift,
// go to the default handler instead.
void install_navigation_policy(Application::Impl* impl);

}  // namespace brimvalent_desktop::shell
