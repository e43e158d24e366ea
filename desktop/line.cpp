#include "desktop/line.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "desktop/app.hpp"

namespace brimvalent_desktop {

namespace asio = boost::asio;
using zelvora::Error;
using zelvora::Result;

namespace {

std::mutex poll_mu;
testing::PollFn poll_override;

asio::awaitable<Result<zelvora_agent::HubSession>> poll_hub(std::string hub, std::string state) {
  testing::PollFn poll;
  {
    std::lock_guard lock(poll_mu);
    poll = poll_override;
  }
  if (poll) co_return co_await poll(std::move(hub), std::move(state));
  co_return co_await zelvora_agent::line_login_poll(std::move(hub), std::move(state));
}

}  // namespace

void testing::set_line_poll(PollFn poll) {
  std::lock_guard lock(poll_mu);
  poll_override = std::move(poll);
}

asio::awaitable<Result<std::string>> line_login(Handle app) {
  App& state = *app->state();
  std::string hub = current_hub(state);
  auto begun = co_await zelvora_agent::line_login_begin(hub);
  if (!begun) co_return Error("เริ่ม LINE Login ไม่สำเร็จ: " + begun.error().message());
  state.hub_url.write(hub);
  if (auto opened = app->open_url(begun->url); !opened) co_return Error(opened.error().message());
  co_return std::move(begun->state);
}

asio::awaitable<Result<std::string>> line_connect(Handle app, std::string state_key) {
  App& state = *app->state();
  const std::optional<uint16_t> port = state.server.read().port;
  if (!port) co_return Error("เซิร์ฟเวอร์กำลังเริ่มต้น ลองอีกครั้งในสักครู่");
  std::string hub = current_hub(state);
  state.hub_url.write(hub);
  // Not sent as an event: the page sees it through get_status.
  state.tunnel_status.write("รอยืนยันใน LINE…");

  auto session = co_await poll_hub(hub, std::move(state_key));
  if (!session) co_return Error("LINE Login ไม่สำเร็จ: " + session.error().message());
  std::string tunnel_id = session->tunnel_id;
  state.line_user.write(tunnel_id);
  state.tunnel_status.write("กำลังเชื่อมต่อ hub…");

  zelvora_agent::AgentOptions options;
  options.local = "http://localhost:" + std::to_string(*port);
  options.hub = std::move(hub);
  options.session = std::move(*session);
  options.on_status = std::make_shared<const std::function<void(const std::string&)>>(
      [app](const std::string& text) { set_tunnel_status(app, text); });
  tunnel_tasks().spawn(tunnel_task(std::move(options)));
  co_return tunnel_id;
}

zelvora::rt::TaskGroup& tunnel_tasks() {
  // Never destroyed: the window's close cancels it and waits a bounded time, then the process ends
  // with whatever may still be running.
  static auto* tasks = new zelvora::rt::TaskGroup(desktop_runtime());
  return *tasks;
}

asio::awaitable<void> tunnel_task(zelvora_agent::AgentOptions options) {
  // Only the window's close awaits this task: an exception that ends the agent (from the status
  // callback, say) would vanish with it, so it is reported like an error the agent returned. The
  // close itself (the task cancelled) is no failure and is not reported.
  std::string why;
  try {
    zelvora::Error ended = co_await zelvora_agent::run_agent(std::move(options));
    why = ended.full();
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown exception";
  }
  if (zelvora::rt::stop_requested(co_await asio::this_coro::cancellation_state)) co_return;
  std::fprintf(stderr, "tunnel stopped: %s\n", why.c_str());
}

void set_tunnel_status(const Handle& app, const std::string& text) {
  if (App* state = app->state()) state->tunnel_status.write(text);
  app->emit("tunnel-status", text);
}

}  // namespace brimvalent_desktop
