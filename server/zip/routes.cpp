// The administrator's archive of an event: the originals of its ready photos.
#include "server/zip/routes.hpp"

#include "server/auth/auth.hpp"
#include "server/events/events.hpp"
#include "server/util/error.hpp"
#include "server/zip/zip.hpp"

namespace zelvora_server::zip {

namespace {
// The handler reads these columns by position, so their order must match the reads of text(0) to
// text(2).
const char* const kOriginalsSql =
    "SELECT filename, orig_hash, ext FROM photos WHERE event_id=?1 AND status='ready' ORDER BY created_at ASC";
}  // namespace

HandlerResult download_event_zip(StatePtr state, http::Request& req) {
  // Comes before the event is looked up, so that no database read for the archive precedes the
  // check.
  co_await auth::require_admin(state, req.headers);
  std::string id = req.param("id");
  auto event = unwrap(co_await events::load_event(state, id));
  std::vector<db::Value> by_event{event.id};
  auto rows = unwrap(co_await state->pool->query(kOriginalsSql, std::move(by_event)));
  std::vector<OriginalRow> originals;
  originals.reserve(rows.size());
  for (const auto& row : rows) {
    OriginalRow o;
    o.filename = unwrap(row.text(0));
    o.orig_hash = unwrap(row.text(1));
    o.ext = unwrap(row.text(2));
    originals.push_back(std::move(o));
  }
  auto entries = event_zip_entries(state->config, originals);
  // The slug is reduced to ASCII letters, digits and "-" for the download name: "my_event-1" gives
  // "myevent-1.zip". An event without ready photos still gets here, with no entries.
  co_return zip_response(std::move(entries), safe_filename(event.slug) + ".zip");
}

}  // namespace zelvora_server::zip
