// The administrator's archive of an event (the originals of its ready photos), and the response
// that streams an archive while it is written.
#include "server/api/zip.hpp"

#include "server/api/handlers.hpp"
#include "server/api/session.hpp"
#include "server/events/events.hpp"

namespace zelvora_server::api {

namespace {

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
  auto entries = unwrap(co_await zip::event_entries(state, event.id));
  co_return zip_response(std::move(entries), zip::safe_filename(event.slug) + ".zip");
}

}  // namespace zelvora_server::api
