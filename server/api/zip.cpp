// The administrator's archive of an event (the originals of its ready photos), and the response
// that streams an archive while it is written.
#include "server/api/zip.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>

#include "server/api/handlers.hpp"
#include "server/api/session.hpp"
#include "server/events/events.hpp"

namespace zelvora_server::api {

namespace {

// The reading end of an archive's pipe as a response body; dropping the body drops the reader,
// which stops the writer. The writer starts with the first read, on the loop that sends the body:
// each hand-over between the two is then a turn of that one loop, never a wake-up of another
// thread (which cost more than the copying), and an archive whose body is never read (a HEAD
// request) is never written.
class PipeBody final : public http::BodyStream {
 public:
  PipeBody(std::vector<zip::ZipEntry> entries, zip::Pipe pipe)
      : entries_(std::move(entries)), writer_(std::move(pipe.writer)), reader_(std::move(pipe.reader)) {}

  zelvora::rt::Task<http::Result<size_t>> read(std::span<uint8_t> out) override {
    if (writer_) {
      auto ex = co_await boost::asio::this_coro::executor;
      zelvora::rt::spawn(std::move(ex), zip::zip_writer_task(std::move(entries_), std::move(*writer_)));
      writer_.reset();
    }
    co_return co_await reader_->read(out);
  }

 private:
  std::vector<zip::ZipEntry> entries_;
  std::optional<zip::PipeWriter> writer_;
  std::shared_ptr<zip::PipeReader> reader_;
};

}  // namespace

http::Response zip_response(std::vector<zip::ZipEntry> entries, std::string file_name) {
  auto body = std::make_shared<PipeBody>(std::move(entries), zip::make_pipe());
  auto res = http::Response::stream(std::move(body), std::nullopt, "application/zip");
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
