// Turning an image upright from its EXIF orientation. The photo copies never turn a full-size image
// (they read it in upright order instead); this serves the tests' reference path and whoever needs
// the whole upright picture. The four turns that swap the axes are done tile by tile so that both
// the reads and the writes stay within a few cache lines per row.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstring>

#include "server/image/buffer.hpp"
#include "server/image/image.hpp"

namespace zelvora_server::image {

namespace {

constexpr uint32_t kTile = 64;

template <size_t P>
struct Pixel {
  uint8_t b[P];
};

// Destination (x, y) takes source (flip_x ? W-1-y : y, flip_y ? H-1-x : x).
template <size_t P>
void transpose(const Image& src, Image& dst, bool flip_x, bool flip_y) {
  const uint32_t W = src.width, H = src.height;
  const auto* s = reinterpret_cast<const Pixel<P>*>(src.data.data());
  auto* d = reinterpret_cast<Pixel<P>*>(dst.data.data());
  const uint32_t dw = dst.width, dh = dst.height;
  // Bands of kTile rows; small images stay on the calling thread.
  const size_t grain = std::max<size_t>(kTile, (size_t(1) << 20) / std::max<uint32_t>(dw, 1) / kTile * kTile);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, dh, grain), [&](const tbb::blocked_range<size_t>& band) {
    const size_t y0 = band.begin(), y1 = band.end();
    for (uint32_t x0 = 0; x0 < dw; x0 += kTile) {
      const uint32_t x1 = std::min(dw, x0 + kTile);
      for (size_t y = y0; y < y1; ++y) {
        const size_t sx = flip_x ? W - 1 - y : y;
        Pixel<P>* out = d + y * dw;
        for (uint32_t x = x0; x < x1; ++x) {
          const size_t sy = flip_y ? H - 1 - x : x;
          out[x] = s[sy * W + sx];
        }
      }
    }
  });
}

// Orientations 2, 3, 4: rows stay rows.
template <size_t P>
void mirror(const Image& src, Image& dst, bool flip_x, bool flip_y) {
  const uint32_t W = src.width, H = src.height;
  const auto* s = reinterpret_cast<const Pixel<P>*>(src.data.data());
  auto* d = reinterpret_cast<Pixel<P>*>(dst.data.data());
  for (size_t y = 0; y < H; ++y) {
    const Pixel<P>* in = s + (flip_y ? H - 1 - y : y) * W;
    Pixel<P>* out = d + y * W;
    if (flip_x)
      std::reverse_copy(in, in + W, out);
    else
      std::copy(in, in + W, out);
  }
}

template <size_t P>
void turn(const Image& src, Image& dst, int orientation) {
  switch (orientation) {
    case 2: mirror<P>(src, dst, true, false); break;
    case 3: mirror<P>(src, dst, true, true); break;
    case 4: mirror<P>(src, dst, false, true); break;
    case 5: transpose<P>(src, dst, false, false); break;
    case 6: transpose<P>(src, dst, false, true); break;
    case 7: transpose<P>(src, dst, true, true); break;
    case 8: transpose<P>(src, dst, true, false); break;
  }
}

}  // namespace

Image apply_orientation(Image img, int orientation) {
  if (orientation < 2 || orientation > 8) return img;
  if (img.width == 0 || img.height == 0 || img.data.size() < img.row_bytes() * img.height) return img;
  Image out;
  out.layout = img.layout;
  const bool swap = orientation >= 5;
  out.width = swap ? img.height : img.width;
  out.height = swap ? img.width : img.height;
  detail::allocate_pixels(out.data, img.row_bytes() * img.height);
  switch (channels(img.layout) * bytes_per_sample(img.layout)) {
    case 1: turn<1>(img, out, orientation); break;
    case 2: turn<2>(img, out, orientation); break;
    case 3: turn<3>(img, out, orientation); break;
    case 4: turn<4>(img, out, orientation); break;
    case 6: turn<6>(img, out, orientation); break;
    case 8: turn<8>(img, out, orientation); break;
    case 12: turn<12>(img, out, orientation); break;
    case 16: turn<16>(img, out, orientation); break;
  }
  return out;
}

}  // namespace zelvora_server::image
