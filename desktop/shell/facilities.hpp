// The window's facilities as the program's commands and tasks see them: events to the page, the
// native folder picker and the URL opener, without knowing the window toolkit. The shell implements
// them over GTK and WebKit and hands them to the program's setup hook and command handler; the
// program adds its own state on top (desktop/handle.hpp).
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
#include "desktop/shell/oneshot.hpp"

namespace brimvalent_desktop::shell {

class Facilities {
 public:
  virtual ~Facilities() = default;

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

using FacilitiesPtr = std::shared_ptr<Facilities>;

// How a command answers the page: its JSON result, or a failure whose message is the text the
// page's call is rejected with. Called exactly once, from any thread.
using CommandReply = std::function<void(zelvora::Result<nlohmann::ordered_json>)>;

}  // namespace brimvalent_desktop::shell
