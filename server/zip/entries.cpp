// Which photos the two archives hold, read from the database: the administrator's archive of an
// event and a guest's archive of chosen photos.
#include <unordered_set>

#include "server/zip/zip.hpp"

namespace zelvora_server::zip {

using zelvora::Error;
using zelvora::Result;

namespace {

// Oldest first matters beyond display: when two photos share a filename, the earlier row keeps the
// plain name and the later one is renamed. The columns are read by position below.
const char* const kOriginalsSql =
    "SELECT filename, orig_hash, ext FROM photos WHERE event_id=?1 AND status='ready' ORDER BY created_at ASC";

}  // namespace

zelvora::rt::Task<Result<std::vector<ZipEntry>>> event_entries(const StatePtr& state, std::string event_id) {
  std::vector<db::Value> by_event{std::move(event_id)};
  auto rows = co_await state->pool->query(kOriginalsSql, std::move(by_event));
  if (!rows) co_return std::move(rows).error();
  std::vector<OriginalRow> originals;
  originals.reserve(rows->size());
  for (const auto& row : *rows) {
    // One unreadable column ends the whole call with its error; no row is skipped silently.
    auto filename = row.text(0);
    if (!filename) co_return std::move(filename).error();
    auto hash = row.text(1);
    if (!hash) co_return std::move(hash).error();
    auto ext = row.text(2);
    if (!ext) co_return std::move(ext).error();
    originals.push_back(OriginalRow{std::move(*filename), std::move(*hash), std::move(*ext)});
  }
  // An event without ready photos gives an empty list here, not an error as in chosen_entries.
  co_return event_zip_entries(state->config, originals);
}

zelvora::rt::Task<Result<std::vector<ZipEntry>>> chosen_entries(const StatePtr& state, std::string event_id,
                                                                std::vector<std::string> photo_ids) {
  // Counted before repeats are dropped, so an id sent twice uses up two places of the limit.
  if (photo_ids.empty() || photo_ids.size() > kMaxChosenPhotos)
    co_return Error::invalid("photo_ids must contain 1–200 ids");
  // A photo chosen twice is still one photo: one member, at its first place.
  std::unordered_set<std::string> chosen;
  std::erase_if(photo_ids, [&chosen](const std::string& id) { return !chosen.insert(id).second; });

  struct Found {
    std::string orig_hash;
    std::string filename;
  };
  // One blocking job for every id: each is its own lookup, in the order given.
  auto lookup = [ids = std::move(photo_ids), event_id = std::move(event_id)](db::Conn& conn) -> Result<std::vector<Found>> {
    std::vector<Found> found;
    for (const auto& id : ids) {
      // The event condition keeps a guest from fetching another event's photo by its id.
      auto row = conn.query_opt(
          "SELECT p.orig_hash, p.filename FROM photos p WHERE p.id = ?1 AND p.event_id = ?2 AND p.status = 'ready'",
          {id, event_id});
      if (!row) return std::move(row).error();
      // An id that is unknown, of another event or not ready is passed over; the rest still go
      // into the archive.
      if (!*row) continue;
      auto hash = (*row)->text(0);
      if (!hash) return std::move(hash).error();
      auto name = (*row)->text(1);
      if (!name) return std::move(name).error();
      found.push_back(Found{std::move(*hash), std::move(*name)});
    }
    return found;
  };
  auto found = co_await state->pool->run(std::move(lookup));
  if (!found) co_return std::move(found).error();

  std::vector<ZipEntry> members;
  // Shared by the whole loop, as guest_member_name checks and extends it: with "a.png" and then
  // "a.jpg", the first becomes "a.jpg" and the second "a-", six characters of its hash and ".jpg".
  std::unordered_set<std::string> used;
  for (const auto& f : *found) {
    std::string name = guest_member_name(f.filename, f.orig_hash, used);
    members.push_back(ZipEntry{std::move(name), state->config.web_path(f.orig_hash)});
  }
  // Reached when every id was passed over, so the guest gets an error rather than an empty
  // archive.
  if (members.empty()) co_return Error::not_found("no valid photos to download");
  co_return members;
}

}  // namespace zelvora_server::zip
