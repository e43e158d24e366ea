#include "server/zip/zip.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "server/util/files.hpp"

namespace zelvora_server::zip {

namespace asio = boost::asio;
using zelvora::Error;
using zelvora::Result;
using zelvora::rt::Task;

namespace {

std::atomic<size_t> g_live_pipes{0};
std::atomic<size_t> g_live_writers{0};

// A parked task of one pipe end: the completion handler of its wait, type-erased. Resuming defers
// the handler to its own executor: it never runs inside the other end's call stack, and when the
// other end runs on a runtime thread it is queued on that same thread rather than waking another
// one, so a hand-over costs no thread switch.
struct Parked {
  virtual ~Parked() = default;
  virtual void resume() = 0;
};
template <class H>
struct ParkedImpl final : Parked {
  explicit ParkedImpl(H h) : handler(std::move(h)) {}
  void resume() override {
    auto ex = asio::get_associated_executor(handler);
    asio::defer(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
  }
  H handler;
};

void resume(std::unique_ptr<Parked> p) {
  if (p) p->resume();
}

}  // namespace

// The ring buffer and the two ends' flags. Everything is guarded by `m`. A parked reader waits for
// data or the writer's end; a parked writer waits until the buffer has drained to half (or the
// reader is gone), so that the two hand over in large steps rather than byte by byte.
struct PipeState {
  explicit PipeState(size_t capacity) : buf(new uint8_t[capacity]), cap(capacity) { ++g_live_pipes; }
  ~PipeState() { --g_live_pipes; }

  std::mutex m;
  std::unique_ptr<uint8_t[]> buf;
  size_t cap;
  size_t head = 0;  // first unread byte
  size_t size = 0;  // unread bytes
  bool writer_closed = false;
  bool writer_failed = false;  // the stream must fail rather than end
  bool reader_closed = false;
  std::unique_ptr<Parked> parked_reader;
  std::unique_ptr<Parked> parked_writer;

  bool reader_may_go() const { return size > 0 || writer_closed; }
  bool writer_may_go() const { return reader_closed || size <= cap / 2; }
};

namespace {

// Parks the calling task in `slot` until `ready` holds (checked under the lock, so a wake-up given
// between the caller's check and the parking is never lost).
// The caller keeps `s` alive across the wait.
template <class Ready>
Task<void> park(PipeState* s, std::unique_ptr<Parked> PipeState::*slot, Ready ready) {
  auto initiate = [s, slot, ready](auto handler) {
    std::unique_lock lk(s->m);
    if (ready(*s)) {
      lk.unlock();
      ParkedImpl<decltype(handler)>(std::move(handler)).resume();
      return;
    }
    (*s).*slot = std::make_unique<ParkedImpl<decltype(handler)>>(std::move(handler));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiate), asio::use_awaitable);
}

}  // namespace

Pipe make_pipe(size_t capacity) {
  auto s = std::make_shared<PipeState>(capacity);
  return Pipe{PipeWriter(s), std::make_shared<PipeReader>(s)};
}

size_t live_pipes() { return g_live_pipes.load(); }
size_t live_writers() { return g_live_writers.load(); }

PipeWriter::~PipeWriter() { close(); }

void PipeWriter::close() {
  if (!s_) return;
  std::unique_ptr<Parked> wake;
  {
    std::lock_guard lk(s_->m);
    s_->writer_closed = true;
    wake = std::move(s_->parked_reader);
  }
  resume(std::move(wake));
  s_.reset();
}

void PipeWriter::abort() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->m);
    s_->writer_failed = true;
  }
  close();
}

bool PipeWriter::reader_gone() const {
  if (!s_) return true;
  std::lock_guard lk(s_->m);
  return s_->reader_closed;
}

bool PipeWriter::has_room(size_t n) const {
  if (!s_) return false;
  std::lock_guard lk(s_->m);
  return s_->reader_closed || s_->cap - s_->size >= n;
}

std::array<std::span<uint8_t>, 2> PipeWriter::room() {
  if (!s_) return {};
  std::lock_guard lk(s_->m);
  const size_t free = s_->cap - s_->size;
  const size_t tail = (s_->head + s_->size) % s_->cap;
  const size_t first = std::min(free, s_->cap - tail);
  return {std::span<uint8_t>(s_->buf.get() + tail, first), std::span<uint8_t>(s_->buf.get(), free - first)};
}

bool PipeWriter::commit(size_t n) {
  if (!s_) return false;
  std::unique_ptr<Parked> wake;
  {
    std::lock_guard lk(s_->m);
    if (s_->reader_closed) return false;
    s_->size += n;
    if (n > 0) wake = std::move(s_->parked_reader);
  }
  resume(std::move(wake));
  return true;
}

Task<bool> PipeWriter::wait_for_room() {
  if (!s_) co_return false;
  auto s = s_;
  co_await park(s.get(), &PipeState::parked_writer, [](const PipeState& st) { return st.writer_may_go(); });
  std::lock_guard lk(s->m);
  co_return !s->reader_closed;
}

Task<bool> PipeWriter::write(std::span<const uint8_t> data) {
  if (!s_) co_return false;
  auto s = s_;
  while (!data.empty()) {
    std::unique_ptr<Parked> wake;
    {
      std::lock_guard lk(s->m);
      if (s->reader_closed) co_return false;
      size_t n = std::min(s->cap - s->size, data.size());
      size_t tail = (s->head + s->size) % s->cap;
      size_t first = std::min(n, s->cap - tail);
      std::memcpy(s->buf.get() + tail, data.data(), first);
      std::memcpy(s->buf.get(), data.data() + first, n - first);
      s->size += n;
      data = data.subspan(n);
      if (n > 0) wake = std::move(s->parked_reader);
    }
    resume(std::move(wake));
    if (!data.empty()) co_await park(s.get(), &PipeState::parked_writer, [](const PipeState& st) { return st.writer_may_go(); });
  }
  co_return true;
}

PipeReader::~PipeReader() {
  std::unique_ptr<Parked> wake;
  {
    std::lock_guard lk(s_->m);
    s_->reader_closed = true;
    wake = std::move(s_->parked_writer);
  }
  resume(std::move(wake));
}

Task<zelvora::Result<size_t>> PipeReader::read(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t(0);
  auto s = s_;
  for (;;) {
    std::unique_ptr<Parked> wake;
    size_t n = 0;
    {
      std::lock_guard lk(s->m);
      if (s->writer_failed) co_return Error::io("the archive was cut short");
      if (s->size > 0) {
        n = std::min(out.size(), s->size);
        size_t first = std::min(n, s->cap - s->head);
        std::memcpy(out.data(), s->buf.get() + s->head, first);
        std::memcpy(out.data() + first, s->buf.get(), n - first);
        s->head = (s->head + n) % s->cap;
        s->size -= n;
        if (s->writer_may_go()) wake = std::move(s->parked_writer);
      } else if (s->writer_closed) {
        co_return size_t(0);
      }
    }
    if (n > 0) {
      resume(std::move(wake));
      co_return n;
    }
    co_await park(s.get(), &PipeState::parked_reader, [](const PipeState& st) { return st.reader_may_go(); });
  }
}

// ---- the archive

namespace {

// A member's source file, read twice. The first pass, on the blocking pool, takes the CRC and the
// length that the local header carries; the second reads the same bytes straight into the pipe,
// each time the pipe has room, so a client that stops reading holds the pipe's bytes, never the
// file. A small file is kept from the first pass and read once.
//
// Nor does such a client hold a descriptor: whenever the pipe is full, the file is let go, and it is
// opened again by its path for the next piece (from the kernel's lookup cache, a few microseconds).
// Whatever happened to the path meanwhile, the second pass's own CRC, checked before the member's
// last piece is handed to the reader, and its length tell whether the bytes are still those the
// header describes; if not (the file was changed, cut short, removed or replaced by another), the
// archive fails rather than carry a member that disagrees with its header. The store's files are
// written once and renamed into place, so a member fails this way only when its photo is deleted
// while it is sent.
struct Source {
  util::Fd fd;  // open from the first pass on; let go while the pipe is full
  uint64_t size = 0;
  uint32_t crc = 0;
  bool kept = false;           // the whole content is in `bytes`
  std::vector<uint8_t> bytes;
};

// Files up to this size are kept from the first pass.
constexpr uint64_t kKeepUpTo = kPipeCapacity / 2;
// The first pass reads in pieces of this size: few system calls, and a piece the CRC finds in the
// cache.
constexpr size_t kScanPiece = size_t(256) << 10;

// libdeflate's CRC-32 folds with carry-less multiplication where the processor has it: many times
// zlib's speed, which would otherwise bound the archive's rate.
uint32_t crc32_of(uint32_t crc, std::span<const uint8_t> data) {
  return libdeflate_crc32(crc, data.data(), data.size());
}

// The first pass, on the blocking pool.
Result<Source> scan(const std::filesystem::path& path) {
  auto fail = [](int err) { return Error::io(std::strerror(err)); };
  Source out;
  out.fd = util::Fd::open(path, O_RDONLY | O_CLOEXEC);
  if (!out.fd) return fail(errno);
  struct stat st;
  if (::fstat(out.fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EISDIR);
  // A file that shrinks meanwhile ends at what could be read; one that grows is cut at its size
  // when opened (the CRC and the sizes always describe exactly the bytes written).
  const uint64_t want = uint64_t(st.st_size);
  out.kept = want <= kKeepUpTo;
  std::unique_ptr<uint8_t[]> piece;
  if (out.kept) out.bytes.resize(size_t(want));
  else piece = std::make_unique_for_overwrite<uint8_t[]>(kScanPiece);
  while (out.size < want) {
    uint8_t* at = out.kept ? out.bytes.data() + out.size : piece.get();
    const size_t room = out.kept ? size_t(want - out.size) : size_t(std::min<uint64_t>(kScanPiece, want - out.size));
    ssize_t got = ::read(out.fd.get(), at, room);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (got == 0) break;
    out.crc = crc32_of(out.crc, {at, size_t(got)});
    out.size += uint64_t(got);
  }
  if (out.kept) {
    out.bytes.resize(size_t(out.size));
    out.fd = util::Fd();
  }
  return out;
}

// One read at `offset` into the pieces of `into`, the count read (0 at the end of the file) or
// -errno.
ssize_t read_at(int fd, uint64_t offset, std::array<std::span<uint8_t>, 2> into, int flags) {
  iovec iov[2];
  int n = 0;
  for (auto part : into)
    if (!part.empty()) iov[n++] = iovec{part.data(), part.size()};
  for (;;) {
    ssize_t got = ::preadv2(fd, iov, n, off_t(offset), flags);
    if (got >= 0) return got;
    if (errno != EINTR) return -errno;
  }
}

// A piece of the second pass. The first pass has just brought the file into the page cache, so the
// piece is taken from there on the calling thread (RWF_NOWAIT never waits for the disk nor for a
// lock); only what the cache no longer holds, or a file system that cannot say, costs a trip to
// the blocking pool.
Task<Result<size_t>> read_piece(int fd, uint64_t offset, std::array<std::span<uint8_t>, 2> into) {
  ssize_t n = read_at(fd, offset, into, RWF_NOWAIT);
  if (n == -EAGAIN || n == -EOPNOTSUPP) {
    auto job = [fd, offset, into] { return read_at(fd, offset, into, 0); };
    auto got = co_await zelvora::rt::spawn_blocking(std::move(job));
    if (!got) co_return std::move(got).error();
    n = *got;
  }
  if (n < 0) co_return Error::io(std::strerror(int(-n)));
  co_return size_t(n);
}

// The file at `path` opened again for the next piece: on the calling thread when the kernel's
// lookup cache resolves the whole path (RESOLVE_CACHED never waits for the disk), else on the
// blocking pool.
Task<Result<util::Fd>> reopen(const std::filesystem::path& path) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) co_return util::Fd(int(fd));
  // EAGAIN: not all in the cache; ENOSYS, EINVAL: a kernel without openat2 or RESOLVE_CACHED.
  if (errno != EAGAIN && errno != ENOSYS && errno != EINVAL) co_return Error::io(std::strerror(errno));
  auto job = [path]() -> Result<util::Fd> {
    util::Fd file = util::Fd::open(path, O_RDONLY | O_CLOEXEC);
    if (!file) return Error::io(std::strerror(errno));
    return Result<util::Fd>(std::move(file));
  };
  co_return co_await zelvora::rt::spawn_blocking(std::move(job));
}

constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFF;
constexpr uint16_t kVersionMadeBy = 0x033F;  // Unix, format version 6.3
constexpr uint16_t kVersionNeeded = 10;
constexpr uint16_t kVersionNeededZip64 = 45;
constexpr uint16_t kFlagUtf8 = 0x0800;

struct Bytes {
  std::vector<uint8_t> v;
  void u16(uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
  }
  void u32(uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
  }
  void u64(uint64_t x) {
    for (int i = 0; i < 8; ++i) v.push_back(uint8_t(x >> (8 * i)));
  }
  void str(std::string_view s) { v.insert(v.end(), s.begin(), s.end()); }
};

struct Written {
  std::string name;
  uint32_t crc;
  uint64_t size;
  uint64_t offset;
};

std::vector<uint8_t> local_header(const std::string& name, uint32_t crc, uint64_t size) {
  // A member too large for the classic size fields carries both sizes in a ZIP64 extra field.
  bool big = size >= kMax32;
  Bytes b;
  b.u32(0x04034b50);
  b.u16(kVersionNeeded);
  b.u16(kFlagUtf8);
  b.u16(0);  // stored
  b.u16(0);  // time
  b.u16(0);  // date
  b.u32(crc);
  b.u32(big ? kMax32 : uint32_t(size));
  b.u32(big ? kMax32 : uint32_t(size));
  b.u16(uint16_t(name.size()));
  b.u16(big ? 20 : 0);
  b.str(name);
  if (big) {
    b.u16(0x0001);
    b.u16(16);
    b.u64(size);
    b.u64(size);
  }
  return std::move(b.v);
}

void central_record(Bytes& b, const Written& w) {
  bool big_size = w.size >= kMax32;
  bool big_offset = w.offset >= kMax32;
  uint16_t extra = uint16_t((big_size ? 16 : 0) + (big_offset ? 8 : 0));
  b.u32(0x02014b50);
  b.u16(kVersionMadeBy);
  b.u16(kVersionNeeded);
  b.u16(kFlagUtf8);
  b.u16(0);
  b.u16(0);
  b.u16(0);
  b.u32(w.crc);
  b.u32(big_size ? kMax32 : uint32_t(w.size));
  b.u32(big_size ? kMax32 : uint32_t(w.size));
  b.u16(uint16_t(w.name.size()));
  b.u16(extra ? uint16_t(extra + 4) : 0);
  b.u16(0);  // comment
  b.u16(0);  // disk
  b.u16(0);  // internal attributes
  b.u32(0);  // external attributes
  b.u32(big_offset ? kMax32 : uint32_t(w.offset));
  b.str(w.name);
  if (extra) {
    b.u16(0x0001);
    b.u16(extra);
    if (big_size) {
      b.u64(w.size);
      b.u64(w.size);
    }
    if (big_offset) b.u64(w.offset);
  }
}

void end_records(Bytes& b, uint64_t count, uint64_t cd_offset, uint64_t cd_size) {
  // 0xFFFF and 0xFFFFFFFF are the markers that send a reader to the ZIP64 records, so a value equal
  // to a marker goes there too.
  bool zip64 = count >= kMax16 || cd_offset >= kMax32 || cd_size >= kMax32;
  if (zip64) {
    uint64_t record_offset = cd_offset + cd_size;
    b.u32(0x06064b50);
    b.u64(44);
    b.u16(kVersionMadeBy);
    b.u16(kVersionNeededZip64);
    b.u32(0);
    b.u32(0);
    b.u64(count);
    b.u64(count);
    b.u64(cd_size);
    b.u64(cd_offset);
    b.u32(0x07064b50);
    b.u32(0);
    b.u64(record_offset);
    b.u32(1);
  }
  b.u32(0x06054b50);
  b.u16(0);
  b.u16(0);
  b.u16(count >= kMax16 ? kMax16 : uint16_t(count));
  b.u16(count >= kMax16 ? kMax16 : uint16_t(count));
  b.u32(cd_size >= kMax32 ? kMax32 : uint32_t(cd_size));
  b.u32(cd_offset >= kMax32 ? kMax32 : uint32_t(cd_offset));
  b.u16(0);
}

struct WriterCount {
  WriterCount() { ++g_live_writers; }
  ~WriterCount() { --g_live_writers; }
};

enum class Sent { Ok, ReaderGone, SourceChanged };

// The member's content after its local header: the kept bytes, or the second pass.
Task<Sent> send_content(Source& src, const std::filesystem::path& path, PipeWriter& out) {
  if (src.kept) {
    const bool ok = co_await out.write(src.bytes);
    co_return ok ? Sent::Ok : Sent::ReaderGone;
  }
  uint32_t crc = 0;
  for (uint64_t at = 0; at < src.size;) {
    if (!out.has_room(kPipeCapacity / 2)) {
      src.fd = util::Fd();
      if (!co_await out.wait_for_room()) co_return Sent::ReaderGone;
    }
    if (!src.fd) {
      auto file = co_await reopen(path);
      if (!file) co_return Sent::SourceChanged;  // removed meanwhile
      src.fd = std::move(*file);
    }
    // The room, but no more than the member has left.
    auto room = out.room();
    uint64_t left = src.size - at;
    for (auto& part : room) {
      part = part.first(size_t(std::min<uint64_t>(part.size(), left)));
      left -= part.size();
    }
    auto got = co_await read_piece(src.fd.get(), at, room);
    // Shorter than the first pass found it, or unreadable now: the header's size cannot be kept.
    if (!got || *got == 0) co_return Sent::SourceChanged;
    size_t filled = *got;
    for (auto part : room) {
      const size_t n = std::min(part.size(), filled);
      crc = crc32_of(crc, part.first(n));
      filled -= n;
    }
    at += *got;
    if (at == src.size && crc != src.crc) co_return Sent::SourceChanged;
    if (!out.commit(*got)) co_return Sent::ReaderGone;
  }
  co_return Sent::Ok;
}

}  // namespace

Task<void> zip_writer_task(std::vector<ZipEntry> entries, PipeWriter out) {
  WriterCount alive;
  std::vector<Written> written;
  uint64_t offset = 0;
  bool open = true;
  for (auto& entry : entries) {
    // A client that has gone needs no more files read for it.
    if (out.reader_gone()) {
      open = false;
      break;
    }
    auto job = [path = entry.path] { return scan(path); };
    auto source = co_await zelvora::rt::spawn_blocking(std::move(job));
    if (!source) continue;  // unreadable or gone: left out, nothing to report
    auto header = local_header(entry.name, source->crc, source->size);
    if (!out.has_room(header.size())) source->fd = util::Fd();
    if (!co_await out.write(header)) {
      open = false;
      break;
    }
    const Sent sent = co_await send_content(*source, entry.path, out);
    if (sent == Sent::SourceChanged) out.abort();
    if (sent != Sent::Ok) {
      open = false;
      break;
    }
    written.push_back(Written{std::move(entry.name), source->crc, source->size, offset});
    offset += header.size() + source->size;
  }
  entries.clear();
  if (open) {
    uint64_t cd_offset = offset;
    uint64_t cd_size = 0;
    Bytes b;
    for (size_t i = 0; i < written.size() && open; ++i) {
      size_t before = b.v.size();
      central_record(b, written[i]);
      cd_size += b.v.size() - before;
      if (b.v.size() >= kPipeCapacity) {
        open = co_await out.write(b.v);
        b.v.clear();
      }
    }
    if (open) {
      end_records(b, written.size(), cd_offset, cd_size);
      co_await out.write(b.v);
    }
  }
  out.close();
}

// ---- member names

namespace {
std::string flatten_slashes(std::string s) {
  for (char& c : s)
    if (c == '/' || c == '\\') c = '_';
  return s;
}
}  // namespace

std::vector<ZipEntry> event_zip_entries(const Config& config, const std::vector<OriginalRow>& rows) {
  std::unordered_set<std::string> used;
  std::vector<ZipEntry> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::string name = flatten_slashes(row.filename);
    if (used.count(name)) {
      std::string suffix = "." + row.ext;
      std::string_view stem = name;
      while (stem.size() >= suffix.size() && stem.substr(stem.size() - suffix.size()) == suffix)
        stem.remove_suffix(suffix.size());
      name = std::string(stem) + "-" + row.orig_hash.substr(0, 8) + "." + row.ext;
    }
    used.insert(name);
    out.push_back(ZipEntry{std::move(name), config.orig_path(row.orig_hash, row.ext)});
  }
  return out;
}

std::string guest_member_name(std::string_view filename, std::string_view orig_hash,
                              std::unordered_set<std::string>& used) {
  std::string_view base;
  if (size_t dot = filename.rfind('.'); dot != std::string_view::npos) {
    base = filename.substr(0, dot);
    while (!base.empty() && base.back() == '.') base.remove_suffix(1);
  }
  std::string name = base.empty() ? std::string(orig_hash.substr(0, 12)) + ".jpg"
                                  : flatten_slashes(std::string(base)) + ".jpg";
  if (used.count(name)) {
    std::string_view stem = name;
    while (stem.size() >= 4 && stem.substr(stem.size() - 4) == ".jpg") stem.remove_suffix(4);
    name = std::string(stem) + "-" + std::string(orig_hash.substr(0, 6)) + ".jpg";
  }
  used.insert(name);
  return name;
}

std::string safe_filename(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) out.push_back(c);
  }
  return out;
}

}  // namespace zelvora_server::zip
