// Layout facts and the conversion to 8-bit RGB that the JPEG encoder and the face engine start from.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "server/image/buffer.hpp"
#include "server/image/image.hpp"

namespace zelvora_server::image {

int channels(Layout l) {
  switch (l) {
    case Layout::L8:
    case Layout::L16:
      return 1;
    case Layout::LA8:
    case Layout::LA16:
      return 2;
    case Layout::RGB8:
    case Layout::RGB16:
    case Layout::RGB32F:
      return 3;
    case Layout::RGBA8:
    case Layout::RGBA16:
    case Layout::RGBA32F:
      return 4;
  }
  return 3;
}

int bytes_per_sample(Layout l) {
  switch (l) {
    case Layout::L8:
    case Layout::LA8:
    case Layout::RGB8:
    case Layout::RGBA8:
      return 1;
    case Layout::L16:
    case Layout::LA16:
    case Layout::RGB16:
    case Layout::RGBA16:
      return 2;
    case Layout::RGB32F:
    case Layout::RGBA32F:
      return 4;
  }
  return 1;
}

namespace {

inline uint8_t from16(uint16_t v) { return uint8_t((uint32_t(v) * 255 + 32767) / 65535); }

inline uint8_t from_float(float v) {
  // NaN and out-of-range values land on the nearest end instead of being undefined casts.
  v = v > 0.f ? v : 0.f;
  v = v < 1.f ? v : 1.f;
  return uint8_t(v * 255.f + 0.5f);
}

// Pixels [begin, end) of the image.
template <class T, class Conv>
void gather_rgb(const Image& img, uint8_t* out, size_t begin, size_t end, Conv conv) {
  const int c = channels(img.layout);
  for (size_t i = begin; i < end; ++i) {
    T s[4];
    std::memcpy(s, img.data.data() + i * c * sizeof(T), c * sizeof(T));
    if (c <= 2) {
      uint8_t g = conv(s[0]);
      out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = g;
    } else {
      out[3 * i] = conv(s[0]);
      out[3 * i + 1] = conv(s[1]);
      out[3 * i + 2] = conv(s[2]);
    }
  }
}

}  // namespace

Image to_rgb8(const Image& img) {
  Image out;
  out.width = img.width;
  out.height = img.height;
  out.layout = Layout::RGB8;
  if (img.layout == Layout::RGB8) {
    out.data = img.data;
    return out;
  }
  detail::allocate_pixels(out.data, size_t(img.width) * img.height * 3);
  // A web-size copy takes a few milliseconds on one core; spread it in chunks of about a megapixel.
  const size_t n = size_t(img.width) * img.height;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, size_t(1) << 20), [&](const tbb::blocked_range<size_t>& r) {
    switch (bytes_per_sample(img.layout)) {
      case 1:
        gather_rgb<uint8_t>(img, out.data.data(), r.begin(), r.end(), [](uint8_t v) { return v; });
        break;
      case 2:
        gather_rgb<uint16_t>(img, out.data.data(), r.begin(), r.end(), from16);
        break;
      default:
        gather_rgb<float>(img, out.data.data(), r.begin(), r.end(), from_float);
        break;
    }
  });
  return out;
}

}  // namespace zelvora_server::image
