// The shell's facilities (facilities.hpp): events to the page, the folder picker, the URL opener
// with its link interception, and the hop to the main thread.
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/runtime/runtime.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/shell/shell_impl.hpp"

namespace brimvalent_desktop::shell {

using zelvora::Error;

void on_main_thread(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  // An idle source, not g_main_context_invoke: that one runs the work at once on a thread that can
  // acquire the context, which before or after the main loop would be the caller's.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The commands' own event loop, apart from the process-wide runtime that runs the server and the
// tunnel: the commands are tasks that wait on timers, the hub and the folder picker (the LINE poll
// for minutes), answered through the command's reply, not by a task that awaits them.
boost::asio::any_io_executor command_runtime() {
  static boost::asio::io_context* loop =
      &zelvora::rt::start_event_loop(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  return loop->get_executor();
}

namespace {

zelvora::Status launch_default(const std::string& url) {
  GAppLaunchContext* launch = nullptr;
  if (g_main_context_is_owner(g_main_context_default())) {
    if (GdkDisplay* display = gdk_display_get_default()) {
      launch = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
    }
  }
  GError* err = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), launch, &err);
  if (launch) g_object_unref(launch);
  if (ok) return {};
  Error e(err ? err->message : "cannot open " + url);
  if (err) g_error_free(err);
  return e;
}

using FolderAnswer = oneshot::Sender<std::optional<std::string>>;

void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<FolderAnswer*>(data);
  std::optional<std::string> folder;
  // Escape and closing the dialog answer "delete event", not cancel: every answer but accept is
  // a cancel.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      gchar* shown = g_filename_display_name(file);
      folder = shown;
      g_free(shown);
      g_free(file);
    }
  }
  answer->send(std::move(folder));
  g_object_unref(dialog);
}

void open_folder_picker(Application::Impl* impl, FolderAnswer answer) {
  if (!impl->dialogs) return;  // dropping the answer closes the channel
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("เลือกโฟลเดอร์รูป", impl->window ? GTK_WINDOW(impl->window) : nullptr,
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Without a starting folder GTK's own dialog opens on "Recent", where a typed path does nothing.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_folder_response), new FolderAnswer(std::move(answer)),
                        [](gpointer data, GClosure*) { delete static_cast<FolderAnswer*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void emit_now(Application::Impl* impl, const std::string& event, const std::string& payload) {
  if (!impl->view) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  webkit_web_view_call_async_javascript_function(
      impl->view, "if (window.__shellEmit) window.__shellEmit(name, payload);", -1, g_variant_builder_end(&args),
      nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
        if (value) g_object_unref(value);
        if (err) g_error_free(err);  // an event the page could not take is dropped
      },
      nullptr);
}

bool opens_outside(const char* uri) {
  const char* schemes[] = {"http:", "https:", "mailto:", "tel:"};
  for (const char* s : schemes) {
    if (uri && g_ascii_strncasecmp(uri, s, strlen(s)) == 0) return true;
  }
  return false;
}

// The view shows the program's own page and nothing else: whatever would take it elsewhere (a file
// dropped onto it, a link, a script setting location) is refused, or the status, the LINE sign-in
// and the folder and admin buttons would be gone with no way back. Links that would open a new
// view, or are clicked with Ctrl or Shift, go to the default handler when the opener is on.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* impl = static_cast<Application::Impl*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const bool new_view = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                        (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  if (new_view) {
    if (impl->opener && opens_outside(uri)) (void)launch_default(uri);
  } else if (is_the_page(*impl, uri)) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void install_navigation_policy(Application::Impl* impl) {
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl);
}

void ShellHandle::emit(const std::string& event, const std::string& payload) {
  on_main_thread([impl = impl_, event, payload] {
    if (auto live = impl.lock()) emit_now(live.get(), event, payload);
  });
}

void ShellHandle::pick_folder(FolderAnswer answer) {
  auto holder = std::make_shared<FolderAnswer>(std::move(answer));
  on_main_thread([impl = impl_, holder] {
    if (auto live = impl.lock()) open_folder_picker(live.get(), std::move(*holder));
  });
}

zelvora::Status ShellHandle::open_url(const std::string& url) {
  auto live = impl_.lock();
  if (!live || !live->opener) return Error("the opener is not available");
  return launch_default(url);
}

}  // namespace brimvalent_desktop::shell
