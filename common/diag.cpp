/*
 * Hands each event to one process-wide sink, after echoing it to standard error if ZELVORA_DIAG,
 * read once, asks for that; set_sink() replaces the sink under the mutex that emit() copies it
 * under.
 */
#include "common/diag.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace zelvora::diag {

namespace {
std::mutex g_mutex;
Sink& sink() {
  static Sink* s = new Sink();
  return *s;
}
bool echo_enabled() {
  static const bool on = [] {
    const char* v = std::getenv("ZELVORA_DIAG");
    return v && *v && std::string_view(v) != "0";
  }();
  return on;
}
}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
  }
  return "?";
}

void emit(Level level, std::string_view target, std::string text) {
  if (echo_enabled()) {
    std::fprintf(stderr, "[%.*s %.*s] %s\n", int(level_name(level).size()), level_name(level).data(),
                 int(target.size()), target.data(), text.c_str());
  }
  // The copy is called outside the lock, so a sink may itself call emit() or set_sink() without
  // deadlocking.
  Sink copy;
  {
    std::lock_guard lk(g_mutex);
    copy = sink();
  }
  if (copy) copy(level, target, text);
}

void set_sink(Sink s) {
  std::lock_guard lk(g_mutex);
  sink() = std::move(s);
}

}  // namespace zelvora::diag
