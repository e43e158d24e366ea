// One SQLite connection: a thin RAII wrapper with its cache of prepared statements, the values
// statements bind and the rows they return.
//
// Statements use numbered placeholders ?1, ?2, … bound from a vector of Values in order: text,
// 64-bit integers (times, counts, sizes, booleans as 0/1), doubles, byte strings, and Null for an
// absent value. A failing statement is an Error of kind Database whose message is SQLite's own and
// whose code is SQLite's extended result code; one that failed only on a lock another connection
// held past the busy timeout is of kind Busy instead (see is_busy).
//
// Thread-safety: a Conn is used by one thread at a time (the pool hands each connection to one
// user).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace zelvora_server::db {

using zelvora::Error;
using zelvora::ErrorKind;
using zelvora::Result;
using zelvora::Status;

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

// Whether a failure is only a lock that another connection held for longer than the busy timeout
// (SQLITE_BUSY or SQLITE_LOCKED, in any extended form; kind Busy): the same work can succeed once
// the lock is released, so it is to be tried again, never taken as the work's outcome.
bool is_busy(const Error& e);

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
  // Opens (creating when missing) the database file, then sets the busy timeout, WAL journaling,
  // foreign-key enforcement, the page cache and the zeroing of deleted rows where it costs no writes.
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
  // Hands the rows to `fn` one at a time as they are read, keeping none: for a read of a whole
  // index, whose rows would not fit a vector in any sensible amount of memory.
  Status each(std::string_view sql, std::vector<Value> params, const std::function<void(const Row&)>& fn);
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
  // Steps through the statement's rows, handing each to `take` until it returns false.
  Status step_rows(std::string_view sql, std::vector<Value> params, const std::function<bool(Row)>& take);

  static constexpr size_t CACHE_CAPACITY = 64;
  sqlite3* db_;
  std::list<std::string> lru_;  // most recently used first
  std::unordered_map<std::string, std::pair<CachedStmt, std::list<std::string>::iterator>> cache_;
};

}  // namespace zelvora_server::db
