#include "server/db/conn.hpp"

#include <cstring>

namespace zelvora_server::db {

namespace {

const Value& null_value() {
  static const Value v = Null{};
  return v;
}

const char* type_name(const Value& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return "INTEGER";
    case 2: return "REAL";
    case 3: return "TEXT";
    default: return "BLOB";
  }
}

template <class T>
Result<T> mismatch(std::string_view col, const Value& v, const char* wanted) {
  return Error::database("column " + std::string(col) + ": expected " + wanted + ", found " + type_name(v));
}

// The typed accessors share one decoding per type; `col` only names the column in errors.
Result<int64_t> as_i64(std::string_view col, const Value& v) {
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  return mismatch<int64_t>(col, v, "INTEGER");
}
Result<std::optional<int64_t>> as_opt_i64(std::string_view col, const Value& v) {
  if (std::holds_alternative<Null>(v)) return std::optional<int64_t>();
  if (auto p = std::get_if<int64_t>(&v)) return std::optional<int64_t>(*p);
  return mismatch<std::optional<int64_t>>(col, v, "INTEGER or NULL");
}
Result<double> as_real(std::string_view col, const Value& v) {
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
  return mismatch<double>(col, v, "REAL");
}
Result<std::optional<double>> as_opt_real(std::string_view col, const Value& v) {
  if (std::holds_alternative<Null>(v)) return std::optional<double>();
  auto r = as_real(col, v);
  if (!r) return mismatch<std::optional<double>>(col, v, "REAL or NULL");
  return std::optional<double>(*r);
}
Result<std::string> as_text(std::string_view col, const Value& v) {
  if (auto p = std::get_if<std::string>(&v)) return *p;
  return mismatch<std::string>(col, v, "TEXT");
}
Result<std::optional<std::string>> as_opt_text(std::string_view col, const Value& v) {
  if (std::holds_alternative<Null>(v)) return std::optional<std::string>();
  if (auto p = std::get_if<std::string>(&v)) return std::optional<std::string>(*p);
  return mismatch<std::optional<std::string>>(col, v, "TEXT or NULL");
}
Result<Blob> as_blob(std::string_view col, const Value& v) {
  if (auto p = std::get_if<Blob>(&v)) return *p;
  return mismatch<Blob>(col, v, "BLOB");
}
Result<bool> as_bool(std::string_view col, const Value& v) {
  if (auto p = std::get_if<int64_t>(&v)) return *p != 0;
  return mismatch<bool>(col, v, "INTEGER");
}

}  // namespace

std::optional<size_t> Row::index_of(std::string_view name) const {
  for (size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == name) return i;
  }
  return std::nullopt;
}

const Value& Row::at(size_t i) const { return i < values_.size() ? values_[i] : null_value(); }

const Value& Row::at(std::string_view name) const {
  auto i = index_of(name);
  return i ? values_[*i] : null_value();
}

Result<const Value*> Row::find(std::string_view col) const {
  auto i = index_of(col);
  if (!i) return Error::database("no column named " + std::string(col));
  return &values_[*i];
}

Result<const Value*> Row::find(size_t i) const {
  if (i >= values_.size()) {
    return Error::database("no column " + std::to_string(i) + " in a row of " + std::to_string(values_.size()));
  }
  return &values_[i];
}

#define ZV_ROW_ACCESSORS(method, type, decode)                                            \
  Result<type> Row::method(std::string_view col) const {                                \
    auto v = find(col);                                                                  \
    if (!v) return std::move(v).error();                                                 \
    return decode(col, **v);                                                             \
  }                                                                                      \
  Result<type> Row::method(size_t i) const {                                            \
    auto v = find(i);                                                                    \
    if (!v) return std::move(v).error();                                                 \
    return decode(i < names_->size() ? std::string_view((*names_)[i]) : "?", **v);     \
  }

ZV_ROW_ACCESSORS(i64, int64_t, as_i64)
ZV_ROW_ACCESSORS(opt_i64, std::optional<int64_t>, as_opt_i64)
ZV_ROW_ACCESSORS(real, double, as_real)
ZV_ROW_ACCESSORS(opt_real, std::optional<double>, as_opt_real)
ZV_ROW_ACCESSORS(text, std::string, as_text)
ZV_ROW_ACCESSORS(opt_text, std::optional<std::string>, as_opt_text)
ZV_ROW_ACCESSORS(blob, Blob, as_blob)
ZV_ROW_ACCESSORS(boolean, bool, as_bool)

#undef ZV_ROW_ACCESSORS

namespace {

// SQLite's failure as an Error: kind Busy when it is only a lock that another connection held past
// the busy timeout (SQLITE_BUSY or SQLITE_LOCKED, in any extended form), else Database.
Error sqlite_error(std::string message, int code) {
  const int primary = code & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return Error::busy(std::move(message), code);
  return Error::database(std::move(message), code);
}

}  // namespace

// Returns a cached statement to a clean state however its use ended, so the next user of the same
// SQL text starts from scratch and no read transaction stays open behind an unfinished SELECT.
class Conn::StmtUse {
 public:
  explicit StmtUse(sqlite3_stmt* s) : s_(s) {}
  ~StmtUse() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  StmtUse(const StmtUse&) = delete;
  StmtUse& operator=(const StmtUse&) = delete;

 private:
  sqlite3_stmt* s_;
};

Result<std::unique_ptr<Conn>> Conn::open(const std::filesystem::path& file, std::chrono::milliseconds busy_timeout) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    return sqlite_error(std::move(msg), code);
  }
  std::unique_ptr<Conn> conn(new Conn(db));
  // The busy timeout goes first: switching to WAL needs a lock another connection may hold.
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  // A page cache of up to 32 MiB (SQLite's default is 2 MiB), filled only as pages are read: the
  // index pages the event list reads for a library of 150,000 photos (about 20 MiB) stay in memory
  // from one poll to the next instead of being read again from the file system.
  // Deleted rows are zeroed only in pages that are written anyway: Debian's SQLite zeroes every
  // page a deletion frees, and a face row (its 2 KB embedding) fills a page of its own, so the
  // deletion of an event of 5,000 photos with three faces each wrote 77 MB to the log instead of 15
  // and held the write lock three times as long. Freed pages keep their old bytes until they are
  // used again, as the blocks of an unlinked photo file do.
  if (auto st = conn->exec_batch(
          "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA cache_size = -32768; PRAGMA secure_delete = FAST;");
      !st) {
    return std::move(st).error();
  }
  return conn;
}

Conn::~Conn() {
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.first.stmt);
  sqlite3_close_v2(db_);
}

Error Conn::last_error() const { return sqlite_error(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_)); }

bool is_busy(const Error& e) { return e.kind() == ErrorKind::Busy; }

bool Conn::in_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

int64_t Conn::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Result<Conn::CachedStmt*> Conn::prepare(std::string_view sql) {
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second.second);
    return &it->second.first;
  }

  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return last_error();
  if (!stmt) return Error::database("no statement in the SQL text");
  for (const char* p = tail; p < sql.data() + sql.size(); ++p) {
    if (!std::strchr(" \t\r\n;", *p)) {
      sqlite3_finalize(stmt);
      return Error::database("more than one statement in the SQL text");
    }
  }

  CachedStmt entry;
  entry.stmt = stmt;
  auto names = std::make_shared<std::vector<std::string>>();
  int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    names->emplace_back(name ? name : "");
  }
  entry.names = std::move(names);

  if (cache_.size() >= CACHE_CAPACITY) {
    auto victim = cache_.find(lru_.back());
    sqlite3_finalize(victim->second.first.stmt);
    cache_.erase(victim);
    lru_.pop_back();
  }
  lru_.push_front(key);
  auto [it, inserted] = cache_.emplace(std::move(key), std::make_pair(entry, lru_.begin()));
  return &it->second.first;
}

Status Conn::bind(sqlite3_stmt* stmt, const std::vector<Value>& params) {
  int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(expected) != params.size()) {
    return Error::database("the statement takes " + std::to_string(expected) + " parameters, " +
                           std::to_string(params.size()) + " given");
  }
  for (size_t k = 0; k < params.size(); ++k) {
    int i = static_cast<int>(k) + 1;
    const Value& v = params[k];
    int rc;
    // The values outlive the statement's run (reset and cleared before this call's caller returns),
    // so SQLite may read them in place.
    if (std::holds_alternative<Null>(v)) {
      rc = sqlite3_bind_null(stmt, i);
    } else if (auto p = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, i, *p);
    } else if (auto p = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, i, *p);
    } else if (auto p = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt, i, p->data(), p->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      const Blob& b = std::get<Blob>(v);
      // A null pointer would bind NULL, not an empty blob.
      rc = b.empty() ? sqlite3_bind_zeroblob(stmt, i, 0) : sqlite3_bind_blob64(stmt, i, b.data(), b.size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) return last_error();
  }
  return {};
}

Result<int64_t> Conn::exec(std::string_view sql, std::vector<Value> params) {
  auto cached = prepare(sql);
  if (!cached) return std::move(cached).error();
  sqlite3_stmt* stmt = (*cached)->stmt;
  StmtUse use(stmt);
  if (auto st = bind(stmt, params); !st) return std::move(st).error();
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return last_error();
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

namespace {

// The values of the row a statement stands on.
std::vector<Value> row_values(sqlite3_stmt* stmt) {
  const int n = sqlite3_column_count(stmt);
  std::vector<Value> values;
  values.reserve(n);
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        values.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt, i)));
        break;
      case SQLITE_FLOAT:
        values.emplace_back(sqlite3_column_double(stmt, i));
        break;
      case SQLITE_TEXT: {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        int len = sqlite3_column_bytes(stmt, i);
        values.emplace_back(std::string(p ? p : "", p ? size_t(len) : 0));
        break;
      }
      case SQLITE_BLOB: {
        auto p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
        int len = sqlite3_column_bytes(stmt, i);
        values.emplace_back(p ? Blob(p, p + len) : Blob());
        break;
      }
      default:
        values.emplace_back(Null{});
    }
  }
  return values;
}

}  // namespace

Status Conn::step_rows(std::string_view sql, std::vector<Value> params, const std::function<bool(Row)>& take) {
  auto cached = prepare(sql);
  if (!cached) return std::move(cached).error();
  sqlite3_stmt* stmt = (*cached)->stmt;
  auto names = (*cached)->names;
  StmtUse use(stmt);
  if (auto st = bind(stmt, params); !st) return std::move(st).error();
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return last_error();
    if (!take(Row(names, row_values(stmt)))) return {};
  }
}

Status Conn::each(std::string_view sql, std::vector<Value> params, const std::function<void(const Row&)>& fn) {
  return step_rows(sql, std::move(params), [&fn](Row row) {
    fn(row);
    return true;
  });
}

Result<std::vector<Row>> Conn::query(std::string_view sql, std::vector<Value> params) {
  std::vector<Row> rows;
  auto st = step_rows(sql, std::move(params), [&rows](Row row) {
    rows.push_back(std::move(row));
    return true;
  });
  if (!st) return std::move(st).error();
  return rows;
}

Result<std::optional<Row>> Conn::query_opt(std::string_view sql, std::vector<Value> params) {
  std::optional<Row> first;
  auto st = step_rows(sql, std::move(params), [&first](Row row) {
    first.emplace(std::move(row));
    return false;
  });
  if (!st) return std::move(st).error();
  return first;
}

Status Conn::exec_batch(std::string_view sql) {
  // sqlite3_exec wants a terminated string; the text is short-lived and rarely run.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    Error e = sqlite_error(std::move(msg), sqlite3_extended_errcode(db_));
    // A batch that failed inside its own transaction must not leave the connection in it.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  }
  return {};
}

}  // namespace zelvora_server::db
