// Test support for the importer and the processing workers: a server state of its own (data folder,
// database, no HTTP), events and rows written straight into its database, photo files made in
// memory with the project's own encoder, libpng and libwebp (with EXIF written byte by byte), and a
// capture of diagnostic events.
//
// Everything throws std::runtime_error on failure, so it can be used outside GoogleTest too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/core/state.hpp"
#include "server/db/pool.hpp"
#include "common/diag.hpp"
#include "server/image/image.hpp"
#include "common/testing/temp_dir.hpp"

namespace zelvora_server::testing {

using Bytes = std::vector<uint8_t>;

// A ServerState on a fresh data folder: configuration loaded, database opened, schema run. No
// background task is started.
class LocalState {
 public:
  LocalState();
  // A data folder of the caller's choosing (created when missing).
  explicit LocalState(const std::filesystem::path& data_dir);
  // A fresh data folder whose pool has these settings (a short busy timeout, say).
  explicit LocalState(const db::Pool::Options& pool_options);

  const StatePtr& state() const { return state_; }
  const Config& config() const { return state_->config; }
  std::filesystem::path dir() const { return state_->config.data_dir; }

  // Statements on the test thread (blocking).
  int64_t exec(const std::string& sql, std::vector<db::Value> params = {});
  std::vector<db::Row> query(const std::string& sql, std::vector<db::Value> params = {});
  int64_t count(const std::string& sql, std::vector<db::Value> params = {});
  // One text column of the first row ("" when there is none).
  std::string text(const std::string& sql, std::vector<db::Value> params = {});

  // A new event with a unique slug; returns its id.
  std::string add_event(bool face_enabled = true, const std::string& slug = "");
  // A photo row (status and face status as given) for an original already in the store.
  std::string add_photo(const std::string& event_id, const std::string& hash, const std::string& ext = "jpg",
                        const std::string& status = "queued", const std::string& face_status = "queued");
  // Stores `bytes` as an original and adds its queued row; returns the photo id.
  std::string add_original(const std::string& event_id, const Bytes& bytes, const std::string& ext = "jpg");

 private:
  std::optional<zelvora_test::TempDir> own_;
  StatePtr state_;
};

// A fresh folder on tmpfs (/dev/shm) when the system has one, else in the temporary folder; removed
// with everything in it. For tests whose subject is not the disk: the stores flush every file.
class MemoryDir : public zelvora_test::TempDir {
 public:
  MemoryDir();
};

// Waits, polling every 20 ms, until `done` holds or the time runs out; returns whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Captures diagnostic events while it lives (one capture at a time in a process).
class DiagCapture {
 public:
  struct Event {
    zelvora::diag::Level level;
    std::string target;
    std::string text;
  };
  DiagCapture();
  ~DiagCapture();
  std::vector<Event> events() const;
  // Texts of the events whose text contains `needle`.
  std::vector<std::string> matching(const std::string& needle) const;

 private:
  mutable std::mutex m_;
  std::vector<Event> events_;
};

// ---- photo files ----

// A smooth RGB picture with some detail, different for each seed.
image::Image picture(uint32_t w, uint32_t h, uint32_t seed = 1);

struct ExifSpec {
  std::optional<uint16_t> orientation;     // tag 274, SHORT
  std::optional<std::string> taken;        // tag 36867 in the EXIF directory, ASCII
};
// A little-endian TIFF block with the given tags (what APP1, eXIf and the WebP EXIF chunk carry).
Bytes exif_block(const ExifSpec& spec);

// Baseline JPEG of the picture (our encoder), with an APP1 EXIF segment when `exif` is given.
Bytes jpeg_file(uint32_t w, uint32_t h, uint32_t seed = 1, std::optional<ExifSpec> exif = std::nullopt, int quality = 90);
Bytes jpeg_of(const image::Image& rgb8, int quality = 90);
// A small JPEG made `padding` bytes larger by comment segments, which every reader skips: a photo of
// any size that costs nothing to process.
std::string padded_jpeg(uint32_t seed, size_t padding);
Bytes png_file(uint32_t w, uint32_t h, uint32_t seed = 1);
// A PNG written by libpng: `row(y)` gives row y in the packed form of the depth and colour type;
// `chunks`, when given, adds chunks (palette, transparency) between the header and the pixels with
// libpng's own calls on the two handles it receives (png_structp, png_infop).
using PngRows = std::function<const uint8_t*(uint32_t y)>;
using PngChunks = std::function<void(void* png, void* info)>;
Bytes png_encode(uint32_t w, uint32_t h, int depth, int color_type, const PngRows& row,
                 const PngChunks& chunks = nullptr);
Bytes webp_file(uint32_t w, uint32_t h, uint32_t seed = 1);
// A header-only PNG claiming the given size (a valid IHDR, then the end).
Bytes png_header_only(uint32_t w, uint32_t h);
// The first bytes of a HEIC file (an ISO-BMFF "ftyp heic" box and a little more).
Bytes heic_like();

void write_file(const std::filesystem::path& path, const Bytes& bytes);
Bytes read_file(const std::filesystem::path& path);
std::string blake3_of(const Bytes& bytes);

}  // namespace zelvora_server::testing
