// The application handle: what the commands and the background tasks need from the window
// application, without knowing the window toolkit. The shell implements it over GTK and WebKit;
// tests implement it with recorders.
//
// Thread-safety: every member may be called from any thread. The shell does the toolkit's part on
// the main thread.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "desktop/app.hpp"
#include "desktop/shell/oneshot.hpp"

namespace brimvalent_desktop {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The managed state; null only when an application was built without one.
  virtual App* state() = 0;

  // An application-wide event with a text payload for the page. A failure to deliver is dropped.
  virtual void emit(const std::string& event, const std::string& payload) = 0;

  // Opens the native folder picker. The answer is the chosen folder as display text, or nothing
  // when the photographer cancelled; a picker that ends without answering drops `answer`, which
  // closes the channel.
  virtual void pick_folder(oneshot::Sender<std::optional<std::string>> answer) = 0;

  // Opens a URL with the desktop's default handler for it (the default browser for web
  // addresses). The error carries the opener's own text.
  virtual zelvora::Status open_url(const std::string& url) = 0;
};

using Handle = std::shared_ptr<AppHandle>;

// How a command answers the page: its JSON result, or a failure whose message is the text the
// page's call is rejected with. Called exactly once, from any thread.
using CommandReply = std::function<void(zelvora::Result<nlohmann::ordered_json>)>;

}  // namespace brimvalent_desktop
