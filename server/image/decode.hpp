// Row-by-row JPEG decoding, internal to the pipeline module: the photo copies start resampling the
// first rows of a photo while the decoder is still working on the rest, and keep only a rolling
// window of its rows instead of the whole decoded picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "server/image/image.hpp"

namespace zelvora_server::image::detail {

// Receives a decoder's rows, top to bottom. Its calls happen between the decoder's own and must
// return normally (the decoder leaves by longjmp on errors), hence noexcept.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // The picture's size and layout, before any row; false refuses it, with the reason written into
  // `reason`.
  virtual bool begin(uint32_t width, uint32_t height, Layout layout, char* reason, size_t reason_size) noexcept = 0;
  // Where row y is to be written. Rows are asked for in order, at most 16 ahead of `done`; the
  // pointer stays valid until a later row is asked for.
  virtual uint8_t* row(uint32_t y) noexcept = 0;
  // Rows [0, end) hold their final pixels.
  virtual void done(uint32_t end) noexcept = 0;
};

// Whether the bytes start like a JPEG file (the format is told by content).
bool is_jpeg(std::span<const uint8_t> bytes);

// Decodes a JPEG into `sink`. The error is the decoder's reason (or the sink's refusal).
zelvora::Status decode_jpeg_rows(std::span<const uint8_t> bytes, RowSink& sink);

// False, with the reason written, when decoded pixels of this size would pass kMaxDecodedBytes or
// the image has no pixels.
bool decoded_size_ok(uint32_t width, uint32_t height, Layout layout, char* reason, size_t reason_size);

}  // namespace zelvora_server::image::detail
