#include "server/faces/startup.hpp"

#include <optional>
#include <string>

#include "common/diag.hpp"
#include "server/faces/engine.hpp"
#include "server/core/state.hpp"
#include "server/photos/status.hpp"

namespace zelvora_server::faces {

namespace diag = zelvora::diag;

namespace {

constexpr const char* kTarget = "zelvora_server";

using LoadOutcome = Result<std::optional<std::shared_ptr<FaceEngine>>>;

}  // namespace

zelvora::rt::Task<void> face_engine_startup(StatePtr state) {
  // A stop does not cut the load short: ONNX Runtime cannot be interrupted while it builds its
  // sessions, and a thread left inside it while the process tears down its static objects would
  // crash the stop. So the loader runs to its end (the load, the slot, the statements after it,
  // all brief) and the stop path's join waits for it; once joined, no thread is inside ONNX
  // Runtime, and the headless program may return from main as usual.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  const std::filesystem::path models_dir = state->config.data_dir / "models";

  // Named rather than a temporary inside the co_await expression (g++ 12 may destroy such a
  // temporary twice).
  auto load = [models_dir] { return FaceEngine::load(models_dir); };
  LoadOutcome outcome = co_await zelvora::rt::spawn_blocking(std::move(load));
  if (!outcome && outcome.error().kind() == zelvora::ErrorKind::Join) outcome = Error("join error: " + outcome.error().message());

  // Statement failures are dropped: the slot is what matters, and the next start tries again.
  if (outcome && *outcome) {
    diag::emit(diag::Level::Info, kTarget, "face engine ready — selfie search enabled");
    state->face.set(FaceSlot::ready(**outcome));
    auto requeue = [](db::Conn& c) { return photos::faces_available(c); };
    auto n = co_await state->pool->run(std::move(requeue));
    if (n && *n > 0) {
      diag::emit(diag::Level::Info, kTarget, "re-queued " + std::to_string(*n) + " photos for face indexing");
    }
  } else if (outcome) {
    diag::emit(diag::Level::Warning, kTarget,
               "face models not found at " + models_dir.string() +
                   " — face search disabled (run `brimvalent-server fetch-models` to enable it, then restart)");
    state->face.set(FaceSlot::unavailable());
    auto park = [](db::Conn& c) { return photos::faces_unavailable(c); };
    (void)co_await state->pool->run(std::move(park));
  } else {
    diag::emit(diag::Level::Error, kTarget, "failed to load face models: " + outcome.error().full());
    state->face.set(FaceSlot::unavailable());
  }

  state->wake.notify_one();
}

}  // namespace zelvora_server::faces
