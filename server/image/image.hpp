// image/ owns the pure image code: decoding and EXIF, turning upright, resampling, JPEG, the photo
// copies and the buffers they use, and the reading of an original's bytes. It knows nothing of
// photos, events or the database; the workers (pipeline/) and the face engine (faces/) use it.
//
// Decoded images and the pure operations on them: decoding with EXIF, turning upright, fitting into
// a box, JPEG encoding, and the two copies of a photo made in one go. Everything here is a pure
// function of its input: it shares nothing and may be called from any thread in parallel. The
// heavier operations spread their own work over the machine's cores (oneTBB's shared thread pool);
// callers that must not block, such as the runtime's tasks, run them on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace zelvora_server::image {

using zelvora::Error;
using zelvora::Result;

// Sample layouts the decoders produce. Samples are stored row-major, tightly packed, channels
// interleaved, in native byte order (16-bit as uint16_t, float as 32-bit float).
enum class Layout { L8, LA8, RGB8, RGBA8, L16, LA16, RGB16, RGBA16, RGB32F, RGBA32F };

int channels(Layout l);
int bytes_per_sample(Layout l);  // 1, 2 or 4

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  Layout layout = Layout::RGB8;
  std::vector<uint8_t> data;  // width * height * channels * bytes_per_sample bytes

  size_t row_bytes() const { return size_t(width) * channels(layout) * bytes_per_sample(layout); }
};

// Decoded pixels are refused above this size (512 MiB), checked from the header before any pixel
// memory is allocated.
inline constexpr uint64_t kMaxDecodedBytes = 536870912;

struct Decoded {
  Image image;
  int orientation = 1;              // 1..8, 1 meaning upright
  std::optional<int64_t> taken_at;  // ms since the Unix epoch, EXIF DateTimeOriginal read as UTC
};

// The error text of an undecodable original; the decoder's reason follows as its cause.
inline constexpr const char* kDecodeErrorText =
    "decoding image (supported: JPEG / PNG / WebP; RAW and HEIC are on the roadmap)";

// Decodes an original (format by content) with its orientation and capture time.
Result<Decoded> decode_with_exif(std::span<const uint8_t> bytes);
// Decodes an image without EXIF and without turning (web copies, selfies). The error is the
// decoder's own.
Result<Image> decode_image(std::span<const uint8_t> bytes);

Image apply_orientation(Image img, int orientation);

enum class Filter { Triangle, Lanczos3 };

// Resamples to exactly w by h (w, h >= 1), separably, the filter's support widened by the reduction
// factor when shrinking.
Image resize_exact(const Image& img, uint32_t w, uint32_t h, Filter filter);
// Fits into bw by bh keeping the aspect ratio (enlarging small images); an image of exactly the
// box's size is copied.
Image fit(const Image& img, uint32_t bw, uint32_t bh, Filter filter);

// Same pixels as fit(apply_orientation(stored, orientation), bw, bh, filter), without turning the
// full-size image: the copy is resampled from the stored pixels, read in upright order.
Image fit_upright(const Image& stored, int orientation, uint32_t bw, uint32_t bh, Filter filter);

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
// The size that fit gives a width by height image in a bw by bh box: each side scaled by
// min(bw / width, bh / height) in double precision, rounded half away from zero, at least 1.
Size fit_size(uint32_t width, uint32_t height, uint32_t bw, uint32_t bh);

// 8-bit RGB copy: alpha dropped (colour unchanged), 16-bit and float scaled to 8 bits.
Image to_rgb8(const Image& img);

// Baseline JFIF, 4:4:4, standard tables scaled by quality (1..100, 0 counts as 1); no EXIF or ICC.
// A picture of a megapixel or more is encoded in bands of 128 rows on several threads, with a
// restart interval per band; it decodes to the same pixels as one encoding without restarts.
Result<std::vector<uint8_t>> encode_jpeg(const Image& img, int quality);

namespace detail {
// One encoding on one thread with the given restart interval in MCUs (0: none), and the interval
// that encode_jpeg uses for a picture of that size (0 when it encodes it in one piece).
Result<std::vector<uint8_t>> encode_jpeg_restarts(const Image& rgb8, int quality, unsigned restart);
unsigned encode_restart_interval(uint32_t width, uint32_t height);
}  // namespace detail

// The two copies of every photo: boxes, filters and JPEG qualities.
inline constexpr uint32_t kThumbBox = 480;
inline constexpr Filter kThumbFilter = Filter::Triangle;
inline constexpr int kThumbQuality = 80;
inline constexpr uint32_t kWebBox = 2048;
inline constexpr Filter kWebFilter = Filter::Lanczos3;
inline constexpr int kWebQuality = 86;

struct Copies {
  uint32_t width = 0, height = 0;   // the upright full-size image
  std::optional<int64_t> taken_at;  // as decode_with_exif reads it
  Image web;                        // the web-size image, for the face step
  std::vector<uint8_t> web_jpeg;
  std::vector<uint8_t> thumb_jpeg;
};

// An original's thumbnail and web copy: the same as decode_with_exif, apply_orientation, fit into
// kThumbBox and kWebBox and encode_jpeg would give, byte for byte, but without holding or turning
// the full-size image: a JPEG is resampled while it decodes, from a rolling window of its rows, and
// the two copies are resampled and encoded side by side. Errors: the decoding error (with
// kDecodeErrorText), or the encoder's, the web copy's first.
Result<Copies> make_copies(std::span<const uint8_t> original);

}  // namespace zelvora_server::image
