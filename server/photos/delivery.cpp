#include "server/photos/delivery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/photos/photos.hpp"

namespace zelvora_server::photos {

namespace {

using zelvora::Error;
using zelvora::Result;
using zelvora::Status;
using util::Fd;

// A file opened for delivery: nothing when it could not be opened; else the open file, or the
// error of reading its length.
struct Opened {
  std::shared_ptr<const OpenFile> file;
  std::optional<Error> error;
};

Opened open_for_reading(const std::filesystem::path& path) {
  Opened o;
  Fd fd = Fd::open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return o;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    o.error = Error::io(std::strerror(errno)).context("reading metadata of " + path.string());
    return o;
  }
  auto f = std::make_shared<OpenFile>();
  f->fd = std::move(fd);
  f->length = uint64_t(st.st_size);
  o.file = std::move(f);
  return o;
}

// The facts of a photo from the database: nothing when the photo is not there; facts without an
// event id when its event is gone.
Result<std::optional<FileFacts>> read_facts(db::Pool& pool, const std::string& photo_id) {
  std::optional<FileFacts> out;
  auto rows = pool.with_conn([&](db::Conn& c) -> Status {
    auto photo = find_photo(c, photo_id);
    if (!photo) return std::move(photo).error();
    if (!*photo) return {};
    out.emplace();
    auto row = c.query_opt("SELECT id, pin FROM events WHERE id = ?1", {(*photo)->event_id});
    if (!row) return std::move(row).error();
    if (!*row) return {};
    auto event_id = (*row)->text("id");
    if (!event_id) return std::move(event_id).error();
    auto pin = (*row)->text("pin");
    if (!pin) return std::move(pin).error();
    out->event_id = std::move(*event_id);
    out->event_pin = std::move(*pin);
    out->status = (*photo)->status;
    out->hash = (*photo)->orig_hash;
    out->ext = (*photo)->ext;
    return {};
  });
  if (!rows) return std::move(rows).error();
  return out;
}

std::filesystem::path path_of(const Config& config, const FileFacts& f, FileKind kind) {
  switch (kind) {
    case FileKind::Thumb: return config.thumb_path(f.hash);
    case FileKind::Original: return config.orig_path(f.hash, f.ext);
    case FileKind::Web: break;
  }
  return config.web_path(f.hash);
}

// One trip to the blocking pool for whatever the cache did not have: the facts and the file. What
// was found is kept for the next request.
Result<FileLookup> look_up_file(db::Pool& pool, const Config& config, const std::string& photo_id, FileKind kind,
                                std::shared_ptr<const FileFacts> facts) {
  FileCache& cache = file_cache();
  const uint64_t epoch = cache.epoch();
  FileLookup out;
  if (!facts) {
    auto read = read_facts(pool, photo_id);
    if (!read) return std::move(read).error();
    if (!*read) return out;
    out.photo_found = true;
    if ((*read)->event_id.empty()) return out;
    facts = std::make_shared<const FileFacts>(**read);
    cache.keep_facts(photo_id, **read, epoch);
  }
  out.photo_found = true;
  out.facts = facts;
  Opened opened = open_for_reading(path_of(config, *facts, kind));
  out.file = std::move(opened.file);
  out.file_error = std::move(opened.error);
  if (out.file) cache.keep_file(facts->hash, kind, out.file, epoch);
  return out;
}

}  // namespace

zelvora::rt::Task<Result<FileLookup>> find_file(const StatePtr& state, std::string photo_id, FileKind kind) {
  std::shared_ptr<const FileFacts> cached = file_cache().facts(photo_id);
  std::shared_ptr<const OpenFile> cached_file = cached ? file_cache().file(cached->hash, kind) : nullptr;
  if (cached_file) {
    FileLookup found;
    found.photo_found = true;
    found.facts = std::move(cached);
    found.file = std::move(cached_file);
    co_return found;
  }
  auto job = [&state, &photo_id, kind, cached = std::move(cached)] {
    return look_up_file(*state->pool, state->config, photo_id, kind, cached);
  };
  co_return co_await zelvora::rt::spawn_blocking(std::move(job));
}

}  // namespace zelvora_server::photos
