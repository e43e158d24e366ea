// The database: the schema text, a thin RAII wrapper over one SQLite connection, and the pool
// through which every statement of the server runs.
//
// Statements use numbered placeholders ?1, ?2, … bound from a vector of Values in order: text,
// 64-bit integers (times, counts, sizes, booleans as 0/1), doubles, byte strings, and Null for an
// absent value. A failing statement is an Error of kind Database whose message is SQLite's own.
//
// Thread-safety: a Conn is used by one thread at a time (the pool hands each connection to one
// user). A Pool is safe for concurrent use from any thread; its asynchronous functions wait for a
// connection on a blocking thread, never on a runtime thread. Do not acquire a second connection
// on a thread that already holds one: with every connection taken, that would wait on itself.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "server/runtime/runtime.hpp"

namespace zelvora_server::db {

using zelvora::Error;
using zelvora::ErrorKind;
using zelvora::Result;
using zelvora::Status;
using zelvora::rt::Task;

// Five tables and three indexes, each statement in its IF NOT EXISTS form so that running the text
// on an existing database changes nothing. There are no schema versions and no migrations.
extern const char* const SCHEMA;

using Blob = std::vector<uint8_t>;
struct Null {
  friend bool operator==(Null, Null) { return true; }
};
using Value = std::variant<Null, int64_t, double, std::string, Blob>;

// An optional parameter: the value, or NULL when absent.
template <class T>
Value opt(const std::optional<T>& v) {
  if (!v) return Null{};
  return Value(*v);
}

// One result row. Columns are addressable by index or by name (the name SQLite reports: the alias
// when the statement gives one). The typed accessors decode strictly — an integer column is not
// text, a NULL is not zero — and report a missing column or a mismatched type as a Database error
// naming the column, so that a schema mistake surfaces as a failing request instead of a default.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const std::vector<std::string>& names() const { return *names_; }
  const std::vector<Value>& values() const { return values_; }

  // The raw value; a missing column reads as Null (use the typed accessors to be told).
  const Value& at(size_t i) const;
  const Value& at(std::string_view name) const;
  std::optional<size_t> index_of(std::string_view name) const;

  Result<int64_t> i64(std::string_view col) const;
  Result<std::optional<int64_t>> opt_i64(std::string_view col) const;
  Result<double> real(std::string_view col) const;  // REAL or INTEGER
  Result<std::optional<double>> opt_real(std::string_view col) const;
  Result<std::string> text(std::string_view col) const;
  Result<std::optional<std::string>> opt_text(std::string_view col) const;
  Result<Blob> blob(std::string_view col) const;
  Result<bool> boolean(std::string_view col) const;  // INTEGER, nonzero is true

  Result<int64_t> i64(size_t i) const;
  Result<std::optional<int64_t>> opt_i64(size_t i) const;
  Result<double> real(size_t i) const;
  Result<std::optional<double>> opt_real(size_t i) const;
  Result<std::string> text(size_t i) const;
  Result<std::optional<std::string>> opt_text(size_t i) const;
  Result<Blob> blob(size_t i) const;
  Result<bool> boolean(size_t i) const;

 private:
  Result<const Value*> find(std::string_view col) const;
  Result<const Value*> find(size_t i) const;

  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

// One SQLite connection with its cache of prepared statements (keyed by SQL text, least recently
// used dropped first). Every statement is reset and its bindings cleared after use, so nothing of
// one call leaks into the next.
class Conn {
 public:
  // Opens (creating when missing) the database file, then sets the busy timeout, WAL journaling
  // and foreign-key enforcement.
  static Result<std::unique_ptr<Conn>> open(const std::filesystem::path& file,
                                            std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement to completion; returns the number of rows it changed.
  Result<int64_t> exec(std::string_view sql, std::vector<Value> params = {});
  Result<std::vector<Row>> query(std::string_view sql, std::vector<Value> params = {});
  // The first row, if any (the rest are not read).
  Result<std::optional<Row>> query_opt(std::string_view sql, std::vector<Value> params = {});
  // Several statements without parameters, one after the other; stops at the first failure, the
  // ones before it staying in effect.
  Status exec_batch(std::string_view sql);

  // True when no transaction is open on this connection.
  bool in_autocommit() const;
  int64_t last_insert_rowid() const;
  sqlite3* handle() { return db_; }

 private:
  struct CachedStmt {
    sqlite3_stmt* stmt = nullptr;
    std::shared_ptr<const std::vector<std::string>> names;  // column names, read once
  };
  class StmtUse;

  explicit Conn(sqlite3* db) : db_(db) {}
  Error last_error() const;
  Result<CachedStmt*> prepare(std::string_view sql);
  Status bind(sqlite3_stmt* stmt, const std::vector<Value>& params);
  Result<std::vector<Row>> collect(std::string_view sql, std::vector<Value> params, size_t limit);

  static constexpr size_t CACHE_CAPACITY = 64;
  sqlite3* db_;
  std::list<std::string> lru_;  // most recently used first
  std::unordered_map<std::string, std::pair<CachedStmt, std::list<std::string>::iterator>> cache_;
};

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
    auto r = co_await zelvora::rt::spawn_blocking(std::move(job));
    co_return flatten(std::move(r));
  }

  template <class F>
  auto transaction(F fn) -> Task<std::invoke_result_t<F&, Conn&>> {
    auto job = [self = shared_from_this(), fn = std::move(fn)]() mutable { return self->with_transaction(fn); };
    auto r = co_await zelvora::rt::spawn_blocking(std::move(job));
    co_return flatten(std::move(r));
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

  template <class R>
  static R flatten(Result<R> r) {
    if (!r) return R(std::move(r).error());
    return std::move(r).value();
  }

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

}  // namespace zelvora_server::db
