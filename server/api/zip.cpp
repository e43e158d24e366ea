// The administrator's archive of an event (the originals of its ready photos), and the response
// that streams an archive while it is written.
#include "server/api/zip.hpp"

#include "server/api/handlers.hpp"
#include "server/api/session.hpp"
#include "server/events/events.hpp"

namespace zelvora_server::api {

namespace {

const char* const kOriginalsSql =
    "SELECT filename, orig_hash, ext FROM photos WHERE event_id=?1 AND status='ready' ORDER BY created_at ASC";

// The reading end of an archive's pipe as a response body; dropping the body drops the reader,
// which stops the writer.
class PipeBody final : public http::BodyStream {
 public:
  explicit PipeBody(std::shared_ptr<zip::PipeReader> reader) : reader_(std::move(reader)) {}
  zelvora::rt::Task<http::Result<size_t>> read(std::span<uint8_t> out) override { return reader_->read(out); }

 private:
  std::shared_ptr<zip::PipeReader> reader_;
};

}  // namespace

http::Response zip_response(std::vector<zip::ZipEntry> entries, std::string file_name) {
  auto pipe = zip::make_pipe();
  zelvora::rt::spawn(zip::zip_writer_task(std::move(entries), std::move(pipe.writer)));
  auto res = http::Response::stream(std::make_shared<PipeBody>(std::move(pipe.reader)), std::nullopt,
                                    "application/zip");
  res.stream_chunk = zip::kPipeCapacity;
  res.append_header("content-disposition", "attachment; filename=\"" + file_name + "\"");
  return res;
}

HandlerResult download_event_zip(StatePtr state, http::Request& req) {
  co_await require_admin(state, req.headers);
  std::string id = req.param("id");
  auto event = unwrap(co_await events::load_event(state, id));
  std::vector<db::Value> by_event{event.id};
  auto rows = unwrap(co_await state->pool->query(kOriginalsSql, std::move(by_event)));
  std::vector<zip::OriginalRow> originals;
  originals.reserve(rows.size());
  for (const auto& row : rows) {
    zip::OriginalRow o;
    o.filename = unwrap(row.text(0));
    o.orig_hash = unwrap(row.text(1));
    o.ext = unwrap(row.text(2));
    originals.push_back(std::move(o));
  }
  auto entries = zip::event_zip_entries(state->config, originals);
  co_return zip_response(std::move(entries), zip::safe_filename(event.slug) + ".zip");
}

}  // namespace zelvora_server::api
