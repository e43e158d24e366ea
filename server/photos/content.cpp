#include "server/photos/content.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include "common/diag.hpp"
#include "server/photos/file_cache.hpp"

namespace zelvora_server::photos {

namespace {

constexpr const char* kTarget = "zelvora_server::photos";

// How many lines of the list one job of the blocking pool settles: a stop waits for at most that
// many contents' unlinks.
constexpr size_t kLinesAtOnce = 256;

// Enough locks that two contents rarely share one, few enough to cost nothing.
constexpr size_t kContentLocks = 256;

// The extensions of the originals that name `hash`, read under its content lock.
Result<std::set<std::string>> named_extensions(db::Pool& pool, const std::string& hash) {
  return pool.with_conn([&](db::Conn& c) -> Result<std::set<std::string>> {
    auto rows = c.query("SELECT ext FROM photos WHERE orig_hash = ?1", {hash});
    if (!rows) return std::move(rows).error();
    std::set<std::string> exts;
    for (const db::Row& row : *rows)
      if (auto ext = row.text(0)) exts.insert(std::move(*ext));
    return exts;
  });
}

// Unlinks `file`; one that is not there is gone already.
bool unlink_gone(const std::filesystem::path& file, size_t& unlinked) {
  if (::unlink(file.c_str()) == 0) {
    ++unlinked;
    return true;
  }
  if (errno == ENOENT) return true;
  zelvora::diag::emit(zelvora::diag::Level::Warning, kTarget,
                      "freed file " + file.string() + " stays for now: " + std::strerror(errno));
  return false;
}

// One line of the list, under its content's lock: the original goes unless a photo names it, the
// copies unless a photo holds the content. Whether every file that had to go is gone.
Result<bool> settle(db::Pool& pool, const Config& config, const Content& freed, size_t& unlinked) {
  auto lock = lock_content(freed.hash);
  auto named = named_extensions(pool, freed.hash);
  if (!named) return std::move(named).error();
  bool gone = true;
  if (!freed.ext.empty() && !named->contains(freed.ext))
    gone = unlink_gone(config.orig_path(freed.hash, freed.ext), unlinked) && gone;
  if (named->empty()) {
    gone = unlink_gone(config.web_path(freed.hash), unlinked) && gone;
    gone = unlink_gone(config.thumb_path(freed.hash), unlinked) && gone;
  }
  return gone;
}

zelvora::rt::Task<void> remove_freed_task(StatePtr state) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  unsigned asked = state->removals.load();
  do {
    // A stop is looked at between parts: what is left waits for the next start.
    auto job = [state] {
      return remove_freed_now(*state->pool, state->config, [&state] { return state->tasks.cancelled(); });
    };
    auto done = co_await zelvora::rt::spawn_blocking(std::move(job));
    if (!done)
      zelvora::diag::emit(zelvora::diag::Level::Warning, kTarget,
                          "freed files stay until the next start: " + done.error().full());
    if (state->tasks.cancelled()) co_return;
  } while ((asked = state->removals.fetch_sub(asked) - asked) != 0);
}

}  // namespace

std::unique_lock<std::mutex> lock_content(std::string_view hash) {
  static auto* locks = new std::array<std::mutex, kContentLocks>();  // used until the process ends
  size_t slot = 0;
  for (char c : hash.substr(0, 4)) slot = slot * 31 + uint8_t(c);
  return std::unique_lock<std::mutex>((*locks)[slot % kContentLocks]);
}

Status note_event_removals(db::Conn& c, const std::string& event_id) {
  auto n = c.exec("INSERT INTO store_removals(hash, ext) SELECT DISTINCT orig_hash, ext FROM photos WHERE event_id = ?1",
                  {event_id});
  if (!n) return std::move(n).error();
  return {};
}

Status note_photo_removals(db::Conn& c, const std::string& photo_id) {
  auto n = c.exec("INSERT INTO store_removals(hash, ext) SELECT orig_hash, ext FROM photos WHERE id = ?1", {photo_id});
  if (!n) return std::move(n).error();
  return {};
}

zelvora::rt::Task<Status> delete_with_files(StatePtr state, RowDeleter delete_rows) {
  auto done = co_await state->pool->transaction(std::move(delete_rows));
  if (!done) co_return std::move(done).error();
  // Deliveries must find the deleted photos gone at once, and the descriptors kept open must not
  // hold the space of files about to be unlinked.
  file_cache().drop_all();
  remove_freed(state);
  co_return Status();
}

zelvora::rt::Task<Status> delete_photo(StatePtr state, std::string photo_id) {
  RowDeleter remove_row = [id = std::move(photo_id)](db::Conn& c) -> Status {
    if (auto s = note_photo_removals(c, id); !s) return s;
    if (auto d = c.exec("DELETE FROM photos WHERE id = ?1", {id}); !d) return std::move(d).error();
    return {};
  };
  co_return co_await delete_with_files(std::move(state), std::move(remove_row));
}

void remove_freed(const StatePtr& state) {
  if (state->removals.fetch_add(1) == 0) state->tasks.spawn(remove_freed_task(state));
}

Result<Removed> remove_freed_now(db::Pool& pool, const Config& config, const std::function<bool()>& stop) {
  Removed done;
  // The lines there now; those a deletion adds meanwhile are for the round it asks for.
  auto last = pool.with_conn([](db::Conn& c) -> Result<std::optional<int64_t>> {
    auto row = c.query_opt("SELECT MAX(id) FROM store_removals");
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<int64_t>();
    return (*row)->opt_i64(0);
  });
  if (!last) return std::move(last).error();
  const int64_t until = last->value_or(0);
  int64_t after = 0;
  while (after < until && !(stop && stop())) {
    auto part = pool.with_conn([&](db::Conn& c) {
      return c.query("SELECT id, hash, ext FROM store_removals WHERE id > ?1 AND id <= ?2 ORDER BY id LIMIT ?3",
                     {after, until, int64_t(kLinesAtOnce)});
    });
    if (!part) return std::move(part).error();
    if (part->empty()) break;
    std::vector<int64_t> settled;
    for (const db::Row& row : *part) {
      auto id = row.i64(0);
      auto hash = row.text(1);
      auto ext = row.text(2);
      if (!id || !hash || !ext) return zelvora::Error::database("unreadable line in the list of freed files");
      after = *id;
      auto gone = settle(pool, config, Content{std::move(*hash), std::move(*ext)}, done.files);
      if (!gone) return std::move(gone).error();
      if (*gone) settled.push_back(*id);
      else ++done.kept;
    }
    auto deleted = pool.with_transaction([&](db::Conn& c) -> Status {
      for (int64_t id : settled)
        if (auto d = c.exec("DELETE FROM store_removals WHERE id = ?1", {id}); !d) return std::move(d).error();
      return {};
    });
    // Lines not deleted are settled again later, and find their files gone.
    if (!deleted) return std::move(deleted).error();
    done.lines += settled.size();
  }
  return done;
}

Status remove_unheld_copies(db::Pool& pool, const Config& config, const std::string& hash) {
  auto lock = lock_content(hash);
  auto named = named_extensions(pool, hash);
  if (!named) return std::move(named).error();
  if (!named->empty()) return {};
  size_t unlinked = 0;
  unlink_gone(config.web_path(hash), unlinked);
  unlink_gone(config.thumb_path(hash), unlinked);
  return {};
}

}  // namespace zelvora_server::photos
