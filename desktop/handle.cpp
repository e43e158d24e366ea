/*
 * Joins the window's facilities and the desktop's state behind one handle, forwarding each window
 * request unchanged. window must not be null, as it is used unchecked.
 */
#include "desktop/handle.hpp"

namespace brimvalent_desktop {

namespace {

class WindowHandle final : public AppHandle {
 public:
  WindowHandle(shell::FacilitiesPtr window, std::shared_ptr<App> state)
      : window_(std::move(window)), state_(std::move(state)) {}

  App* state() override { return state_.get(); }
  void emit(const std::string& event, const std::string& payload) override { window_->emit(event, payload); }
  void pick_folder(oneshot::Sender<std::optional<std::string>> answer) override {
    window_->pick_folder(std::move(answer));
  }
  zelvora::Status open_url(const std::string& url) override { return window_->open_url(url); }

 private:
  shell::FacilitiesPtr window_;
  // Shared ownership lets a background task that holds a handle go on using the state after its
  // caller has returned.
  std::shared_ptr<App> state_;
};

}  // namespace

Handle make_handle(shell::FacilitiesPtr window, std::shared_ptr<App> state) {
  return std::make_shared<WindowHandle>(std::move(window), std::move(state));
}

}  // namespace brimvalent_desktop
