/*
 * Connects test callbacks to SQLite's statement tracing. An auto-extension gives each connection
 * opened after the first hook was made the on_trace callback, which searches a process-wide,
 * mutex-guarded list for an unfired hook with the right moment and text. Constructing a SqlHook
 * adds its entry to that list, and destroying it takes the entry out.
 */
#include "server/tests/support/sql_hook.hpp"

#include <sqlite3.h>

#include <mutex>
#include <vector>

namespace zelvora_server::testing {

struct SqlHook::Armed {
  When when;
  std::string needle;
  std::function<void()> fn;
  // Set under the registry's lock but read by fired() without it, hence atomic.
  std::atomic<bool> fired{false};
};

namespace {

struct Registry {
  std::mutex m;
  std::vector<std::shared_ptr<SqlHook::Armed>> hooks;
};

Registry& registry() {
  static auto* r = new Registry();  // connections may report statements during static destruction
  return *r;
}

int on_trace(unsigned type, void*, void* p, void*) {
  const SqlHook::When when = type == SQLITE_TRACE_STMT ? SqlHook::When::Start : SqlHook::When::End;
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
  if (!sql) return 0;
  std::shared_ptr<SqlHook::Armed> hit;
  {
    Registry& r = registry();
    std::lock_guard lk(r.m);
    for (const auto& h : r.hooks) {
      if (h->when != when || h->fired.load() || std::string_view(sql).find(h->needle) == std::string_view::npos)
        continue;
      h->fired = true;
      // The shared copy keeps the function alive if the SqlHook is destroyed while it runs.
      hit = h;
      break;
    }
  }
  // Called with the lock released: SQL run by fn comes back into on_trace on the same thread,
  // which would otherwise deadlock on the mutex.
  if (hit) hit->fn();
  return 0;
}

int install(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, on_trace, nullptr);
  return SQLITE_OK;
}

}  // namespace

SqlHook::SqlHook(When when, std::string needle, std::function<void()> fn)
    : armed_(std::make_shared<Armed>()) {
  armed_->when = when;
  armed_->needle = std::move(needle);
  armed_->fn = std::move(fn);
  // Registered once for the process: later connections report their statements, which cost a
  // look at an empty list when no hook is armed.
  static const bool installed = [] {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(install));
    return true;
  }();
  (void)installed;
  Registry& r = registry();
  std::lock_guard lk(r.m);
  r.hooks.push_back(armed_);
}

SqlHook::~SqlHook() {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  std::erase(r.hooks, armed_);
}

bool SqlHook::fired() const { return armed_->fired.load(); }

}  // namespace zelvora_server::testing
