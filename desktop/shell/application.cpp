/*
 * Runs a GTK application with one window whose WebKit view shows a page held in the program's
 * resources. build_context loads page and icons first; run then stores them in the shared Impl,
 * and the startup signal builds the window before calling the setup hook. A page call travels from
 * the injected script through on_script_message to the command handler, and its result returns to
 * the main thread through a PendingReply. Signal handlers receive the Impl as a raw pointer and
 * read view and window from it, which are null once the window is destroyed.
 */
#include "desktop/shell/application.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "desktop/shell/main_thread.hpp"
#include "desktop/shell/shell_impl.hpp"

namespace brimvalent_desktop::shell {

using nlohmann::json;
using nlohmann::ordered_json;
using zelvora::Error;
using zelvora::Result;

namespace {

constexpr const char* kScheme = "brimvalent";
constexpr const char* kOrigin = "brimvalent://localhost/";
constexpr const char* kResourceRoot = "/app/brimvalent/desktop/";

// The page's side of the bridge, injected before any script of the page runs. Promise rejections
// come from WebKit as Error objects; the page gets the plain failure text instead.
constexpr const char* kBridgeScript = R"JS((() => {
  if (location.protocol !== "brimvalent:" || !window.webkit || !window.webkit.messageHandlers.invoke) return;
  const port = window.webkit.messageHandlers.invoke;
  const listeners = new Map();
  const plain = (e) => (e instanceof Error ? e.message : String(e));
  Object.defineProperty(window, "__shellEmit", {
    value: (name, payload) => {
      for (const callback of Array.from(listeners.get(name) || [])) {
        try { callback(payload); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, "shell", {
    value: Object.freeze({
      invoke(name, args) {
        // Results travel as JSON text: objects keep the order of their members that way.
        return port.postMessage({ name: String(name), args: args === undefined ? {} : args })
          .then((text) => JSON.parse(text), (e) => { throw plain(e); });
      },
      listen(name, callback) {
        if (!listeners.has(name)) listeners.set(name, new Set());
        listeners.get(name).add(callback);
        return () => listeners.get(name).delete(callback);
      },
    }),
  });
})();)JS";

bool is_own_page(const char* uri) { return uri && g_str_has_prefix(uri, kOrigin); }

// A reply the page is waiting for. Answered once, on the main thread; one that is dropped without
// an answer rejects the page's call rather than leaving it pending.
class PendingReply {
 public:
  // Takes its own references to the reply and the script context, because a command may answer
  // long after the signal handler that received them has returned.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  // The last share may be dropped on another thread, so the rejection is passed to the main
  // thread. The lambda captures the two raw pointers, not this, and takes over their references,
  // since the object is gone when it runs.
  ~PendingReply() {
    if (!reply_) return;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* ctx = ctx_;
    on_main_thread([reply, ctx] {
      webkit_script_message_reply_return_error_message(reply, "command dropped");
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Main thread only.
  void answer(const Result<ordered_json>& result) {
    // A second answer does nothing: the first one cleared reply_, which also tells the destructor
    // that nothing is left to reject or release.
    if (!reply_) return;
    if (result) {
      const std::string text = result->dump();
      JSCValue* value = jsc_value_new_string(ctx_, text.c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_, result.error().message().c_str());
    }
    webkit_script_message_reply_unref(reply_);
    g_object_unref(ctx_);
    reply_ = nullptr;
    ctx_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

// Checks the sender, then the shape of the call, then passes it to the command handler. Each path
// returns TRUE, which tells WebKit that the reply is taken care of here, now or later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  // The view is null once the window is destroyed, so a message arriving after that is refused
  // before its address is read.
  if (!impl->view || !is_own_page(webkit_web_view_get_uri(impl->view))) {
    pending->answer(Error("commands are available to the application's own page only"));
    return TRUE;
  }
  gchar* text = jsc_value_to_json(message, 0);
  // With exceptions turned off, malformed or empty text gives a discarded value. That is not an
  // object, so the check below rejects it along with calls that have no string name.
  json call = json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!call.is_object() || !call.contains("name") || !call["name"].is_string()) {
    pending->answer(Error("a command call needs a command name"));
    return TRUE;
  }
  const std::string name = call["name"].get<std::string>();
  json args = call.contains("args") ? call["args"] : json::object();
  // Carries a share of the pending reply, so the handler may finish later and on another thread.
  // If it lets go of this callback without calling it, the last share goes and the page's call is
  // rejected.
  CommandReply done = [pending](Result<ordered_json> result) {
    on_main_thread([pending, result = std::move(result)] { pending->answer(result); });
  };
  const bool known = impl->invoke && impl->invoke(impl->handle, name, args, command_runtime(), std::move(done));
  // The local share is still held here, so an unknown name gets this message and not the
  // destructor's "command dropped".
  if (!known) pending->answer(Error("command " + name + " not found"));
  return TRUE;
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  // The request path starts with a slash, so for the page index.html it has to be "/index.html"; a
  // request for another path ends in a not-found error.
  if (path != "/" + impl->context->config.page) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(impl->context->page);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(impl->context->page)));
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Application::Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->context->config.identifier.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts missing from the version keep their zero: "1.2" is reported as 1.2.0.
  std::sscanf(impl->context->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), impl);
}

// Order matters here: the scheme, the message handler, the bridge script and the navigation policy
// are all in place before the page is loaded at the end, so its first script already finds them.
void build_window(Application::Impl* impl) {
  const Config& config = impl->context->config;
  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web, kScheme, serve_page, impl, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web), kScheme);
  const bool automated = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  if (automated) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), impl);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(content, "script-message-with-reply-received::invoke", G_CALLBACK(on_script_message), impl);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "invoke", nullptr);
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  // These properties can be set only while the view is being constructed, hence g_object_new with
  // all of them at once.
  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                            "is-controlled-by-automation", gboolean(automated), nullptr));
  // The view holds its own references to both objects, so the local ones are given up here.
  g_object_unref(content);
  g_object_unref(web);
  install_navigation_policy(impl);

  GtkWidget* window = gtk_application_window_new(impl->app);
  impl->window = window;
  gtk_widget_set_name(window, config.window.label.c_str());
  gtk_window_set_role(GTK_WINDOW(window), config.window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), config.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.window.width, config.window.height);
  GdkGeometry hints{};
  hints.min_width = config.window.min_width;
  hints.min_height = config.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  GList* icons = nullptr;
  // The list only borrows the icons. The Context keeps owning them, and g_list_free releases the
  // list cells alone.
  for (GdkPixbuf* icon : impl->context->icons) icons = g_list_append(icons, icon);
  gtk_window_set_icon_list(GTK_WINDOW(window), icons);
  gtk_window_set_default_icon_list(icons);
  g_list_free(icons);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl->view));
  // The automation's "delete session" closes the view; so does window.close() from the page. The
  // window goes once the close has been handled: WebKit still answers the session after the signal.
  g_signal_connect(impl->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     auto* impl = static_cast<Application::Impl*>(data);
                     // The window is checked when the queued call runs, as it may have been
                     // destroyed since the close signal.
                     on_main_thread([impl] {
                       if (impl->window) gtk_widget_destroy(impl->window);
                     });
                   }),
                   impl);
  // Clearing both pointers makes later messages, activations and queued closes see that the window
  // is gone. Destroying the application's last window also lets g_application_run return.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Application::Impl*>(data);
                     impl->view = nullptr;
                     impl->window = nullptr;
                   }),
                   impl);
  const std::string url = std::string(kOrigin) + config.page;
  webkit_web_view_load_uri(impl->view, url.c_str());
  gtk_widget_show_all(window);
}

// The window comes first because the hook receives facilities that act on it. GApplication emits
// startup once, in the primary instance.
void on_startup(GApplication*, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  build_window(impl);
  if (impl->setup) impl->setup(impl->handle);
}

// Comes after startup on the first launch, and again when a second launch is forwarded to this
// instance; that brings the existing window to the front.
void on_activate(GApplication*, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  if (impl->window) gtk_window_present(GTK_WINDOW(impl->window));
}

}  // namespace

// Stricter than is_own_page: the address must be the page itself, with or without a fragment. For
// index.html, ".../index.html" and ".../index.html#top" pass, while ".../index.html?x" and
// ".../index.html2" do not. A shorter address already fails the first comparison, so the index
// after it stays in range.
bool is_the_page(const Application::Impl& impl, const char* uri) {
  if (!uri) return false;
  const std::string page = std::string(kOrigin) + impl.context->config.page;
  const std::string_view seen(uri);
  return seen.substr(0, page.size()) == page && (seen.size() == page.size() || seen[page.size()] == '#');
}

// Also cleans up a partly built context: page is null when its lookup failed, and icons holds
// those loaded before a failure.
Context::~Context() {
  if (page) g_bytes_unref(page);
  for (GdkPixbuf* icon : icons) g_object_unref(icon);
}

// Loads the page and then the icons in their configured order, stopping with an error at the first
// missing one. The name icons/32x32.png is looked up as /app/brimvalent/desktop/icons/32x32.png.
Result<std::shared_ptr<const Context>> build_context(Config config) {
  auto context = std::make_shared<Context>();
  GError* err = nullptr;
  const std::string page = std::string(kResourceRoot) + config.page;
  context->page = g_resources_lookup_data(page.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &err);
  if (!context->page) {
    Error e(std::string("the page ") + config.page + " is not stored in the program: " + err->message);
    g_error_free(err);
    return e;
  }
  for (const std::string& name : config.icons) {
    const std::string path = std::string(kResourceRoot) + name;
    GdkPixbuf* icon = gdk_pixbuf_new_from_resource(path.c_str(), &err);
    if (!icon) {
      Error e("the icon " + name + " cannot be read: " + err->message);
      g_error_free(err);
      return e;
    }
    context->icons.push_back(icon);
  }
  // Moved last, because the lookups and error texts above still read the names from config.
  context->config = std::move(config);
  return std::shared_ptr<const Context>(std::move(context));
}

Application::Application() : impl_(std::make_shared<Impl>()) {}

Application::~Application() = default;

Application& Application::dialogs() {
  impl_->dialogs = true;
  return *this;
}
Application& Application::opener() {
  impl_->opener = true;
  return *this;
}
Application& Application::setup(std::function<void(FacilitiesPtr)> hook) {
  // Only stored here; on_startup calls it during run, so it has to be set before that.
  impl_->setup = std::move(hook);
  return *this;
}
Application& Application::invoke_handler(InvokeHandler handler) {
  impl_->invoke = std::move(handler);
  return *this;
}

// Blocks until the application ends. Context and handle are stored first because the startup
// handler uses both from inside g_application_run.
zelvora::Status Application::run(std::shared_ptr<const Context> context, const char* argv0) {
  impl_->context = std::move(context);
  impl_->handle = std::make_shared<ShellHandle>(impl_);
  // Unlike gtk_init, this returns when no display can be opened, so the caller receives an error
  // to report.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return Error(std::string("cannot open display: ") + (display ? display : ""));
  }
  // Only the program's name: GApplication refuses options it does not know.
  char* args[] = {const_cast<char*>(argv0), nullptr};
  impl_->app = gtk_application_new(impl_->context->config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_set_application_name(impl_->context->config.product_name.c_str());
  // The raw pointer stays valid through the run because this Application holds a share of the
  // Impl.
  g_signal_connect(impl_->app, "startup", G_CALLBACK(on_startup), impl_.get());
  g_signal_connect(impl_->app, "activate", G_CALLBACK(on_activate), impl_.get());
  const int status = g_application_run(G_APPLICATION(impl_->app), 1, args);
  g_object_unref(impl_->app);
  impl_->app = nullptr;
  if (status != 0) return Error("the application ended with status " + std::to_string(status));
  return {};
}

}  // namespace brimvalent_desktop::shell
