#include <algorithm>

#include "server/db/pool.hpp"
#include "server/db/schema.hpp"

namespace zelvora_server::db {

using Clock = std::chrono::steady_clock;

// Invariants, all under mu_:
//  - open_ counts every connection that exists or is being opened: idle, leased, or granted to a
//    waiter. It never exceeds max_size.
//  - A waiter is queued only while nothing is idle and open_ == max_size, and released connections
//    and freed slots go to the front waiter before anything else, so waiters are served strictly
//    in arrival order and a newcomer never overtakes them.
//  - Connections are closed outside mu_: closing the last connection checkpoints the write-ahead
//    log, which is file work that must not hold up other threads.

Result<std::shared_ptr<Pool>> Pool::open(const std::filesystem::path& db_file) { return open(db_file, Options{}); }

Result<std::shared_ptr<Pool>> Pool::open(const std::filesystem::path& db_file, Options options) {
  std::shared_ptr<Pool> pool(new Pool(db_file, options));
  auto first = Conn::open(db_file, options.busy_timeout);
  if (!first) return std::move(first).error();
  auto now = Clock::now();
  pool->idle_.push_back(Idle{std::move(*first), now, now});
  pool->open_ = 1;
  pool->reaper_ = std::thread([p = pool.get()] { p->reap_loop(); });
  return pool;
}

Pool::~Pool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  reap_cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  idle_.clear();
}

size_t Pool::open_count() const {
  std::lock_guard lk(mu_);
  return open_;
}

size_t Pool::idle_count() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

size_t Pool::waiting_count() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

bool Pool::expired(Clock::time_point born, Clock::time_point now) const { return now - born >= opts_.max_lifetime; }

bool Pool::healthy(Conn& c) {
  // A connection left inside a transaction would silently fold the next user's statements into
  // it; the trivial statement catches a connection whose file has gone bad.
  return c.in_autocommit() && c.query_opt("SELECT 1").ok();
}

void Pool::rollback(Conn& c) {
  if (!c.in_autocommit()) (void)c.exec("ROLLBACK");
  // Should the rollback itself fail, the connection stays inside the transaction and the pool
  // closes it on return (closing rolls back), so nothing of it can remain.
}

void Pool::slot_freed_locked() {
  if (waiters_.empty()) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  ++open_;  // the slot now belongs to the waiter, which opens a connection in it
  w->granted = true;
  w->cv.notify_one();
}

Result<Pool::Lease> Pool::acquire() {
  const auto deadline = Clock::now() + opts_.acquire_timeout;
  std::vector<std::unique_ptr<Conn>> stale;  // closed after the lock is released
  std::unique_ptr<Conn> conn;
  Clock::time_point born{};
  bool open_new = false;

  std::unique_lock lk(mu_);
  if (waiters_.empty()) {
    auto now = Clock::now();
    // The most recently returned connection first, so that a quiet period lets the others reach
    // the idle time-out and close.
    while (!idle_.empty() && !conn) {
      Idle it = std::move(idle_.back());
      idle_.pop_back();
      if (expired(it.born, now) || now - it.idle_since >= opts_.idle_timeout) {
        stale.push_back(std::move(it.conn));
        --open_;
      } else {
        conn = std::move(it.conn);
        born = it.born;
      }
    }
    if (!conn && open_ < opts_.max_size) {
      ++open_;
      open_new = true;
    }
  }

  if (!conn && !open_new) {
    Waiter w;
    waiters_.push_back(&w);
    w.cv.wait_until(lk, deadline, [&] { return w.granted; });
    if (!w.granted) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
      lk.unlock();
      stale.clear();
      return Error::database("pool timed out waiting for a connection after " +
                             std::to_string(opts_.acquire_timeout.count()) + " ms");
    }
    if (w.conn) {
      conn = std::move(w.conn);
      born = w.born;
    } else {
      open_new = true;
    }
  }
  lk.unlock();
  stale.clear();

  if (conn && !healthy(*conn)) {
    conn.reset();
    open_new = true;  // keep the slot and open a fresh connection in it
  }
  if (open_new) {
    auto fresh = Conn::open(file_, opts_.busy_timeout);
    if (!fresh) {
      std::lock_guard relock(mu_);
      --open_;
      slot_freed_locked();
      return std::move(fresh).error();
    }
    conn = std::move(*fresh);
    born = Clock::now();
  }
  return Lease(this, std::move(conn), born);
}

Pool::Lease::~Lease() {
  if (pool_ && conn_) pool_->release(std::move(conn_), born_);
}

void Pool::release(std::unique_ptr<Conn> conn, Clock::time_point born) {
  auto now = Clock::now();
  std::unique_lock lk(mu_);
  if (stopping_ || !conn->in_autocommit() || expired(born, now)) {
    --open_;
    slot_freed_locked();
    lk.unlock();
    conn.reset();
    return;
  }
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->conn = std::move(conn);
    w->born = born;
    w->granted = true;
    w->cv.notify_one();
    return;
  }
  idle_.push_back(Idle{std::move(conn), born, now});
}

void Pool::reap_loop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    reap_cv_.wait_for(lk, opts_.reap_interval, [&] { return stopping_; });
    if (stopping_) break;
    auto now = Clock::now();
    std::vector<std::unique_ptr<Conn>> stale;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(it->born, now) || now - it->idle_since >= opts_.idle_timeout) {
        stale.push_back(std::move(it->conn));
        it = idle_.erase(it);
        --open_;
        slot_freed_locked();
      } else {
        ++it;
      }
    }
    lk.unlock();
    stale.clear();
    lk.lock();
  }
}

Task<Result<int64_t>> Pool::exec(std::string sql, std::vector<Value> params) {
  auto fn = [sql = std::move(sql), params = std::move(params)](Conn& c) mutable {
    return c.exec(sql, std::move(params));
  };
  co_return co_await run(std::move(fn));
}

Task<Result<std::vector<Row>>> Pool::query(std::string sql, std::vector<Value> params) {
  auto fn = [sql = std::move(sql), params = std::move(params)](Conn& c) mutable {
    return c.query(sql, std::move(params));
  };
  co_return co_await run(std::move(fn));
}

Task<Result<std::optional<Row>>> Pool::query_opt(std::string sql, std::vector<Value> params) {
  auto fn = [sql = std::move(sql), params = std::move(params)](Conn& c) mutable {
    return c.query_opt(sql, std::move(params));
  };
  co_return co_await run(std::move(fn));
}

Task<Status> Pool::run_schema() {
  auto fn = [](Conn& c) { return c.exec_batch(SCHEMA); };
  co_return co_await run(std::move(fn));
}

Status Pool::run_schema_sync() {
  return with_conn([](Conn& c) { return c.exec_batch(SCHEMA); });
}

}  // namespace zelvora_server::db
