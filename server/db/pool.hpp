// db/ owns the database: one connection (conn.hpp), the pool every statement runs through (this
// header) and the schema with its upgrades (schema.hpp).
//
// The connection pool through which every statement of the server runs.
//
// Thread-safety: a Pool is safe for concurrent use from any thread; its asynchronous functions wait
// for a connection on a blocking thread, never on a runtime thread. Do not acquire a second
// connection on a thread that already holds one: with every connection taken, that would wait on
// itself.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "server/db/conn.hpp"
#include "common/runtime/runtime.hpp"

namespace zelvora_server::db {

using zelvora::rt::Task;

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};
}  // namespace detail

// The connection pool. Connections open when needed, up to `max_size`; a request for a connection
// when all are taken waits, in arrival order, up to `acquire_timeout`. A connection is checked
// (no transaction left open, and a trivial statement runs) before it is handed out, closed after
// `idle_timeout` unused, and replaced once it is older than `max_lifetime`.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  struct Options {
    size_t max_size = 8;
    std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds busy_timeout = std::chrono::seconds(5);
    std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
    std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
    std::chrono::milliseconds reap_interval = std::chrono::seconds(30);
  };

  // Builds the pool and opens one connection at once, so that a database that cannot be opened or
  // created fails here. Does not run the schema.
  static Result<std::shared_ptr<Pool>> open(const std::filesystem::path& db_file);
  static Result<std::shared_ptr<Pool>> open(const std::filesystem::path& db_file, Options options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection taken from the pool; it goes back when this is destroyed, which must happen
  // while the pool is still alive (the asynchronous forms hold the pool for their duration).
  class Lease {
   public:
    Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)), born_(o.born_) { o.pool_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_.get(); }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Conn> conn, std::chrono::steady_clock::time_point born)
        : pool_(pool), conn_(std::move(conn)), born_(born) {}
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
    std::chrono::steady_clock::time_point born_;
  };

  // Waits on the calling thread for a connection (blocking: never call from a runtime thread).
  Result<Lease> acquire();

  // Synchronous forms for code already on a blocking thread. fn(Conn&) returns Result<R> or Status.
  template <class F>
  auto with_conn(F&& fn) -> std::invoke_result_t<F&, Conn&> {
    using Ret = std::invoke_result_t<F&, Conn&>;
    static_assert(detail::is_result<Ret>::value, "fn must return Result<R> or Status");
    auto lease = acquire();
    if (!lease) return Ret(std::move(lease).error());
    return fn(**lease);
  }

  // BEGIN IMMEDIATE, fn, COMMIT on one connection; a failure of fn or of COMMIT, or an exception,
  // rolls the transaction back (the exception is then passed on). The write lock is taken up front,
  // where the busy timeout applies: a deferred transaction that reads first and then writes fails
  // at once with SQLITE_BUSY when another connection has written in between.
  template <class F>
  auto with_transaction(F&& fn) -> std::invoke_result_t<F&, Conn&> {
    using Ret = std::invoke_result_t<F&, Conn&>;
    return with_conn([&](Conn& c) -> Ret {
      if (auto b = c.exec("BEGIN IMMEDIATE"); !b) return Ret(std::move(b).error());
      try {
        Ret r = fn(c);
        if (!r) {
          rollback(c);
          return r;
        }
        if (auto e = c.exec("COMMIT"); !e) {
          rollback(c);
          return Ret(std::move(e).error());
        }
        return r;
      } catch (...) {
        rollback(c);
        throw;
      }
    });
  }

  // Runs fn(Conn&) on the blocking pool with a pooled connection.
  // (The jobs are named locals: g++ 12 mishandles the destruction of a lambda temporary with
  // captures inside a co_await expression.)
  template <class F>
  auto run(F fn) -> Task<std::invoke_result_t<F&, Conn&>> {
    auto job = [self = shared_from_this(), fn = std::move(fn)]() mutable { return self->with_conn(fn); };
    co_return co_await zelvora::rt::spawn_blocking(std::move(job));
  }

  template <class F>
  auto transaction(F fn) -> Task<std::invoke_result_t<F&, Conn&>> {
    auto job = [self = shared_from_this(), fn = std::move(fn)]() mutable { return self->with_transaction(fn); };
    co_return co_await zelvora::rt::spawn_blocking(std::move(job));
  }

  // One statement on a free connection.
  Task<Result<int64_t>> exec(std::string sql, std::vector<Value> params = {});
  Task<Result<std::vector<Row>>> query(std::string sql, std::vector<Value> params = {});
  Task<Result<std::optional<Row>>> query_opt(std::string sql, std::vector<Value> params = {});

  // The schema text as one batch on one connection, without a transaction.
  Task<Status> run_schema();
  Status run_schema_sync();

  const Options& options() const { return opts_; }
  // Open connections: in use, idle, or being opened.
  size_t open_count() const;
  size_t idle_count() const;
  // Requests queued for a connection.
  size_t waiting_count() const;

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point idle_since;
  };
  // A request for a connection queued behind others. It is granted either a connection released by
  // another user, or the right to open a new one (a slot freed by a closed connection).
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point born;
    bool granted = false;
  };

  Pool(std::filesystem::path file, Options opts) : file_(std::move(file)), opts_(opts) {}
  void release(std::unique_ptr<Conn> conn, std::chrono::steady_clock::time_point born);
  // Called with mu_ held when a connection slot is freed; hands it to the first waiter if any.
  void slot_freed_locked();
  bool expired(std::chrono::steady_clock::time_point born, std::chrono::steady_clock::time_point now) const;
  static bool healthy(Conn& c);
  void reap_loop();
  static void rollback(Conn& c);

  std::filesystem::path file_;
  Options opts_;

  mutable std::mutex mu_;
  std::deque<Idle> idle_;        // most recently returned at the back
  std::deque<Waiter*> waiters_;  // arrival order
  size_t open_ = 0;
  bool stopping_ = false;
  std::condition_variable reap_cv_;
  std::thread reaper_;
};

// How work that failed only because the database was busy (is_busy) is tried again: after a wait
// of `first`, doubled after each further failure up to `longest`; `attempts` tries in all, or, when
// it is 0, until the work goes through or fails for another reason.
struct BusyRetry {
  std::chrono::milliseconds first;
  std::chrono::milliseconds longest;
  int attempts = 0;
};

// Awaits `attempt()` (a Task of a Result or Status) again as `retry` says while it fails busy, and
// returns the last outcome. `on_wait(error, wait)` hears of each wait before it starts. The waits
// hold no thread and no connection.
template <class Make, class OnWait>
auto retry_busy(Make attempt, BusyRetry retry, OnWait on_wait) -> std::invoke_result_t<Make&> {
  std::chrono::milliseconds wait = retry.first;
  for (int tries = 1;; ++tries) {
    auto task = attempt();
    auto r = co_await std::move(task);
    if (r.ok() || !is_busy(r.error()) || (retry.attempts > 0 && tries >= retry.attempts)) co_return r;
    on_wait(r.error(), wait);
    co_await zelvora::rt::sleep_for(wait);
    wait = std::min(wait * 2, retry.longest);
  }
}

}  // namespace zelvora_server::db
