/*
 * Gives pipeline tests a server state without HTTP, and photo files built in memory. LocalState
 * opens a configuration and database in a data folder; its row helpers go through exec and query,
 * which borrow a pool connection for one statement at a time. The picture function is the common
 * source of pixels: the JPEG, PNG and WebP makers encode what it returns, so equal sizes and seeds
 * start from equal pixels. The EXIF block, the bare PNG and the HEIC start are assembled byte by
 * byte instead, where offsets, lengths and byte order must agree. DiagCapture works apart from
 * these, by taking over the process-wide diagnostic sink.
 */
#include "server/tests/support/pipeline_fixture.hpp"

#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

#include "server/util/crypto.hpp"
#include "server/util/ids.hpp"

namespace zelvora_server::testing {

namespace fs = std::filesystem;

namespace {
// Takes the result by value so that the payload can be moved out, which lets it unwrap move-only
// types such as the pool handle.
template <class T>
T must(zelvora::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().full());
  return std::move(r).value();
}
}  // namespace

namespace {
// The order matters: the folder must exist before the configuration loads from it, the
// configuration supplies the database path, and the schema is in place before the state is handed
// out.
StatePtr make_state(const fs::path& data_dir, const db::Pool::Options& pool_options = {}) {
  fs::create_directories(data_dir);
  Config cfg = must(Config::load(data_dir), "loading the configuration");
  auto pool = must(db::Pool::open(cfg.db_path(), pool_options), "opening the database");
  if (auto s = pool->run_schema_sync(); !s) throw std::runtime_error("schema: " + s.error().full());
  return std::make_shared<ServerState>(std::move(cfg), std::move(pool));
}
}  // namespace

// own_ is declared before state_, so the folder exists when the state is built in it, and on
// destruction this object lets go of the state before the folder is removed.
LocalState::LocalState() : own_(std::in_place) { state_ = make_state(own_->path() / "data"); }

// own_ stays empty here, so the caller's folder outlives this object and a second LocalState can
// be opened on the same data.
LocalState::LocalState(const fs::path& data_dir) : state_(make_state(data_dir)) {}

LocalState::LocalState(const db::Pool::Options& pool_options) : own_(std::in_place) {
  state_ = make_state(own_->path() / "data", pool_options);
}

int64_t LocalState::exec(const std::string& sql, std::vector<db::Value> params) {
  return must(state_->pool->with_conn([&](db::Conn& c) { return c.exec(sql, params); }), sql.c_str());
}

std::vector<db::Row> LocalState::query(const std::string& sql, std::vector<db::Value> params) {
  return must(state_->pool->with_conn([&](db::Conn& c) { return c.query(sql, params); }), sql.c_str());
}

int64_t LocalState::count(const std::string& sql, std::vector<db::Value> params) {
  auto rows = query(sql, std::move(params));
  // No row counts as 0, while a failing statement or a first column that does not read as an
  // integer throws.
  if (rows.empty()) return 0;
  return must(rows[0].i64(size_t(0)), sql.c_str());
}

std::string LocalState::text(const std::string& sql, std::vector<db::Value> params) {
  auto rows = query(sql, std::move(params));
  if (rows.empty()) return "";
  auto v = rows[0].opt_text(size_t(0));
  // v holds the outcome of reading the column and *v the text if there is one, so a failed read, a
  // NULL and a missing row all come back as "".
  return v && *v ? **v : "";
}

std::string LocalState::add_event(bool face_enabled, const std::string& slug) {
  std::string id = util::new_id();
  exec("INSERT INTO events(id, slug, title, face_enabled, upload_token, created_at) VALUES (?1,?2,?3,?4,?5,?6)",
       {id, slug.empty() ? "ev-" + id : slug, "Event", int64_t(face_enabled ? 1 : 0), util::random_token(),
        util::now_ms()});
  return id;
}

std::string LocalState::add_photo(const std::string& event_id, const std::string& hash, const std::string& ext,
                                  const std::string& status, const std::string& face_status) {
  std::string id = util::new_id();
  exec("INSERT INTO photos(id, event_id, orig_hash, filename, ext, bytes, status, face_status, created_at) "
       "VALUES (?1,?2,?3,?4,?5,1,?6,?7,?8)",
       {id, event_id, hash, "photo." + ext, ext, status, face_status, util::now_ms()});
  return id;
}

// The content hash names the file and goes into the row, so the two match. The file is written
// first, so a worker that picks up the queued row finds its original already there.
std::string LocalState::add_original(const std::string& event_id, const Bytes& bytes, const std::string& ext) {
  std::string hash = blake3_of(bytes);
  fs::path p = config().orig_path(hash, ext);
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
  return add_photo(event_id, hash, ext);
}

MemoryDir::MemoryDir()
    : zelvora_test::TempDir(fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) {}

// The condition is tested before the clock, so it is tried at least once even with a zero timeout,
// and a condition that becomes true during the last sleep still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The sink holds a pointer to this object and may be called from other threads, hence the lock
// around events_; the destructor must remove the sink before the members go away.
DiagCapture::DiagCapture() {
  zelvora::diag::set_sink([this](zelvora::diag::Level l, std::string_view target, const std::string& text) {
    std::lock_guard lk(m_);
    events_.push_back({l, std::string(target), text});
  });
}

DiagCapture::~DiagCapture() { zelvora::diag::set_sink({}); }

std::vector<DiagCapture::Event> DiagCapture::events() const {
  // The copy is made under the lock, so the caller can walk it while new events arrive.
  std::lock_guard lk(m_);
  return events_;
}

std::vector<std::string> DiagCapture::matching(const std::string& needle) const {
  std::vector<std::string> out;
  std::lock_guard lk(m_);
  for (auto& e : events_)
    if (e.text.find(needle) != std::string::npos) out.push_back(e.text);
  return out;
}

// ---- photo files ----

image::Image picture(uint32_t w, uint32_t h, uint32_t seed) {
  image::Image img;
  img.width = w;
  img.height = h;
  img.layout = image::Layout::RGB8;
  img.data.resize(size_t(w) * h * 3);
  // The generator is seeded and drawn once per pixel in row order, so the same size and seed
  // repeat the same noise.
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.data[(size_t(y) * w + x) * 3];
      p[0] = uint8_t(128 + 100 * std::sin(x * 0.05 + seed));
      // A ramp from 0 at the left edge to 255 at the right; max keeps a picture one pixel wide
      // from dividing by zero.
      p[1] = uint8_t((x * 255) / std::max(1u, w - 1));
      p[2] = uint8_t((y * 7 + (rng() % 16)) & 0xFF);
    }
  return img;
}

namespace {
// The little-endian writers serve the TIFF block, whose "II" mark declares that order; be32 serves
// PNG chunks and the HEIC box, which are big-endian.
void le16(Bytes& b, uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void le32(Bytes& b, uint32_t v) { le16(b, v & 0xFFFF), le16(b, v >> 16); }
void be32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
}  // namespace

Bytes exif_block(const ExifSpec& spec) {
  // Layout: header (8), IFD0, EXIF IFD, then the date text.
  const bool has_exif = spec.taken.has_value();
  const uint16_t n0 = uint16_t((spec.orientation ? 1 : 0) + (has_exif ? 1 : 0));
  const uint32_t ifd0 = 8;
  // An IFD is a 2-byte entry count, 12 bytes per entry and a 4-byte link to the next one. With
  // both tags n0 is 2, so exif_ifd = 8 + 2 + 24 + 4 = 38 and text_at = 38 + 2 + 12 + 4 = 56.
  // Changing what is written below means changing these sums too.
  const uint32_t exif_ifd = ifd0 + 2 + 12 * n0 + 4;
  // TIFF ASCII values end in a NUL that is part of the count, so a date of 19 characters is stored
  // with count 20.
  const std::string taken = spec.taken.value_or("") + std::string(1, '\0');
  const uint32_t text_at = exif_ifd + 2 + 12 + 4;
  Bytes b = {'I', 'I', 42, 0};
  le32(b, ifd0);
  le16(b, n0);
  if (spec.orientation) {
    // A SHORT sits in the first two bytes of the 4-byte value field; the extra zero fills the rest
    // and keeps the entry at 12 bytes.
    le16(b, 274), le16(b, 3), le32(b, 1), le16(b, *spec.orientation), le16(b, 0);
  }
  if (has_exif) {
    le16(b, 34665), le16(b, 4), le32(b, 1), le32(b, exif_ifd);
  }
  le32(b, 0);
  if (has_exif) {
    le16(b, 1);
    le16(b, 36867), le16(b, 2), le32(b, uint32_t(taken.size()));
    // TIFF keeps values of up to four bytes inside the entry itself; longer ones are replaced by
    // an offset to where they are stored.
    if (taken.size() <= 4) {
      Bytes v(taken.begin(), taken.end());
      v.resize(4, 0);
      b.insert(b.end(), v.begin(), v.end());
    } else {
      le32(b, text_at);
    }
    le32(b, 0);
    if (taken.size() > 4) b.insert(b.end(), taken.begin(), taken.end());
  }
  return b;
}

Bytes jpeg_of(const image::Image& rgb8, int quality) {
  return must(image::encode_jpeg(rgb8, quality), "encoding a JPEG fixture");
}

std::string padded_jpeg(uint32_t seed, size_t padding) {
  const auto picture = jpeg_file(64, 48, seed);
  std::string out(picture.begin(), picture.begin() + 2);  // SOI
  for (size_t left = padding; left > 0;) {
    // A segment's 16-bit length counts its own two bytes, so 65535 - 2 = 65533 is the most one
    // comment can hold. A padding of 70000 becomes segments of 65533 and 4467 bytes, with length
    // fields 65535 and 4469. Each segment also adds four bytes of marker and length.
    const size_t n = std::min<size_t>(left, 65533);
    out += "\xFF\xFE";
    out += char((n + 2) >> 8);
    out += char((n + 2) & 0xFF);
    out += std::string(n, 'p');
    left -= n;
  }
  out.append(picture.begin() + 2, picture.end());
  return out;
}

Bytes jpeg_file(uint32_t w, uint32_t h, uint32_t seed, std::optional<ExifSpec> exif, int quality) {
  Bytes j = jpeg_of(picture(w, h, seed), quality);
  if (!exif) return j;
  Bytes tiff = exif_block(*exif);
  Bytes app1 = {0xFF, 0xE1};
  // The length covers itself, the 6-byte Exif identifier and the TIFF block, but not the marker.
  // With only an orientation the block is 26 bytes, so len is 34.
  const uint32_t len = uint32_t(2 + 6 + tiff.size());
  app1.push_back(uint8_t(len >> 8)), app1.push_back(uint8_t(len));
  // The explicit size of 6 keeps the two zero bytes, which would otherwise end the string early.
  for (char c : std::string("Exif\0\0", 6)) app1.push_back(uint8_t(c));
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  j.insert(j.begin() + 2, app1.begin(), app1.end());  // right after SOI
  return j;
}

Bytes png_encode(uint32_t w, uint32_t h, int depth, int color_type, const PngRows& row, const PngChunks& chunks) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this point, so both handles are freed here before the
  // failure turns into an exception.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng failed while writing a fixture");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), d, d + n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Runs after the header is set and before png_write_info, which writes out the palette and
  // transparency that the callback has set on info.
  if (chunks) chunks(png, info);
  png_write_info(png, info);
  for (uint32_t y = 0; y < h; ++y) png_write_row(png, const_cast<png_bytep>(row(y)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes png_file(uint32_t w, uint32_t h, uint32_t seed) {
  const image::Image img = picture(w, h, seed);
  return png_encode(w, h, 8, PNG_COLOR_TYPE_RGB, [&](uint32_t y) { return &img.data[size_t(y) * w * 3]; });
}

Bytes webp_file(uint32_t w, uint32_t h, uint32_t seed) {
  image::Image img = picture(w, h, seed);
  uint8_t* out = nullptr;
  // The stride is w * 3 because the rows have no padding. The encoder returns 0 on failure;
  // otherwise it allocates out, which is copied and then released with WebPFree.
  size_t n = WebPEncodeRGB(img.data.data(), int(w), int(h), int(w * 3), 85.0f, &out);
  if (n == 0) throw std::runtime_error("libwebp failed while writing a fixture");
  Bytes b(out, out + n);
  WebPFree(out);
  return b;
}

Bytes png_header_only(uint32_t w, uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* type, const Bytes& data) {
    be32(b, uint32_t(data.size()));
    // The CRC of a PNG chunk covers the type and the data but not the length, so those two are
    // joined before it is computed.
    Bytes td(type, type + 4);
    td.insert(td.end(), data.begin(), data.end());
    b.insert(b.end(), td.begin(), td.end());
    be32(b, uint32_t(crc32(0, td.data(), uInt(td.size()))));
  };
  Bytes ihdr;
  be32(ihdr, w), be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
  chunk("IHDR", ihdr);
  chunk("IEND", {});
  return b;
}

Bytes heic_like() {
  Bytes b;
  // The box size counts the whole ftyp box: size 4, type 4, major brand 4, minor version 4 and two
  // compatible brands of 4 each, 24 in total. The 200 bytes that follow lie outside it.
  be32(b, 24);
  for (char c : std::string("ftypheic")) b.push_back(uint8_t(c));
  be32(b, 0);
  for (char c : std::string("mif1heic")) b.push_back(uint8_t(c));
  for (int i = 0; i < 200; ++i) b.push_back(uint8_t(i * 7));
  return b;
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

Bytes read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

std::string blake3_of(const Bytes& bytes) { return util::blake3_hex(bytes); }

}  // namespace zelvora_server::testing
