// The separable resampler behind fit and resize_exact.
//
// Each output sample is a normalised weighted sum of source samples around its centre, the centre of
// output pixel i lying at (i + 0.5) * scale - 0.5 in source coordinates. When shrinking, the kernel
// is stretched by the reduction factor so that every source pixel contributes (no aliasing); when
// enlarging it keeps its natural width. Taps that fall outside the image are dropped and the
// remaining weights renormalised, which keeps flat borders flat.
//
// Rows are filtered first, then columns, in float. The work is cut into bands of output rows: a band
// filters the source rows it needs horizontally into a small buffer that stays in cache, then runs
// the vertical pass from it. Neighbouring bands recompute a few source rows rather than share them,
// so every output value is computed by the same operations in the same order whichever thread runs
// its band; the result never depends on the thread count. Pixels travel as four float lanes (unused
// lanes zero) so that one tap is one vector multiply-add for every layout.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <type_traits>

#include "server/pipeline/buffer.hpp"
#include "server/pipeline/image.hpp"
#include "server/pipeline/parallel.hpp"
#include "server/pipeline/resize.hpp"

namespace zelvora_server::pipeline {

namespace {

using f4 = float __attribute__((vector_size(16)));

double kernel(Filter f, double x) {
  x = std::fabs(x);
  if (f == Filter::Triangle) return x < 1.0 ? 1.0 - x : 0.0;
  if (x >= 3.0) return 0.0;
  if (x < 1e-12) return 1.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

double radius(Filter f) { return f == Filter::Triangle ? 1.0 : 3.0; }

// The taps of every output index along one axis.
struct Taps {
  std::vector<int32_t> first;  // first source index
  std::vector<int32_t> count;  // number of taps, at least 1
  std::vector<float> weight;   // `stride` slots per output index, the first `count` used
  int stride = 1;
};

Taps make_taps(uint32_t in, uint32_t out, Filter f) {
  Taps t;
  t.first.resize(out);
  t.count.resize(out);
  if (in == out) {  // the filters interpolate: each sample keeps its own value exactly
    t.weight.assign(out, 1.f);
    for (uint32_t i = 0; i < out; ++i) t.first[i] = int32_t(i), t.count[i] = 1;
    return t;
  }
  const double scale = double(in) / double(out);
  const double stretch = std::max(scale, 1.0);
  const double support = radius(f) * stretch;
  t.stride = int(std::ceil(support)) * 2 + 2;
  t.weight.assign(size_t(out) * t.stride, 0.f);
  std::vector<double> w(t.stride);
  for (uint32_t i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * scale - 0.5;
    int64_t lo = int64_t(std::ceil(centre - support));
    int64_t hi = int64_t(std::floor(centre + support));
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, int64_t(in) - 1);
    int n = 0;
    double sum = 0;
    for (int64_t j = lo; j <= hi && n < t.stride; ++j) {
      w[n] = kernel(f, (double(j) - centre) / stretch);
      sum += w[n++];
    }
    // Zero taps at the window's ends only cost time.
    int a = 0, b = n;
    while (a < b && w[a] == 0.0) ++a;
    while (b > a && w[b - 1] == 0.0) --b;
    if (a == b || std::fabs(sum) < 1e-12) {
      // Cannot happen for these kernels (the nearest source pixel always has weight); stay defined.
      const int64_t nearest = std::clamp<int64_t>(int64_t(std::floor(centre + 0.5)), 0, in - 1);
      t.first[i] = int32_t(nearest);
      t.count[i] = 1;
      t.weight[size_t(i) * t.stride] = 1.f;
      continue;
    }
    t.first[i] = int32_t(lo + a);
    t.count[i] = b - a;
    for (int k = a; k < b; ++k) t.weight[size_t(i) * t.stride + (k - a)] = float(w[k] / sum);
  }
  return t;
}

template <class T, int C>
inline void load_row(const uint8_t* src, uint32_t w, f4* out) {
  const T* s = reinterpret_cast<const T*>(src);
  for (uint32_t x = 0; x < w; ++x) {
    f4 v = {0.f, 0.f, 0.f, 0.f};
    for (int c = 0; c < C; ++c) v[c] = float(s[size_t(x) * C + c]);
    out[x] = v;
  }
}

template <class T>
inline T to_sample(float v) {
  if constexpr (std::is_floating_point_v<T>) {
    return v;
  } else {
    constexpr float top = float(std::numeric_limits<T>::max());
    v = v > 0.f ? v : 0.f;  // also sends NaN to 0
    v = v < top ? v : top;
    return T(v + 0.5f);
  }
}

template <class T, int C>
inline void store_row(const f4* acc, uint32_t w, uint8_t* dst) {
  T* d = reinterpret_cast<T*>(dst);
  for (uint32_t x = 0; x < w; ++x)
    for (int c = 0; c < C; ++c) d[size_t(x) * C + c] = to_sample<T>(acc[x][c]);
}

inline void filter_row(const f4* src, const Taps& t, uint32_t out_w, f4* out) {
  for (uint32_t x = 0; x < out_w; ++x) {
    const float* w = &t.weight[size_t(x) * t.stride];
    const f4* s = src + t.first[x];
    const int n = t.count[x];
    f4 acc = {0.f, 0.f, 0.f, 0.f};
    for (int k = 0; k < n; ++k) acc += w[k] * s[k];
    out[x] = acc;
  }
}

// Per-thread scratch rows, kept between calls: the pool's threads live on, and fresh buffers of a few
// megabytes per band would be paid for in page faults every time.
thread_local std::vector<f4> t_row, t_mid, t_acc;

f4* scratch(std::vector<f4>& buf, size_t n) {
  if (buf.size() < n) buf.resize(n);
  return buf.data();
}

template <class T, int C>
void resample(const Image& src, Image& dst, const Taps& tx, const Taps& ty, unsigned threads) {
  const uint32_t in_w = src.width, out_w = dst.width, out_h = dst.height;
  const size_t src_stride = src.row_bytes(), dst_stride = dst.row_bytes();

  double mean_taps_y = 0;
  for (int32_t c : ty.count) mean_taps_y += c;
  mean_taps_y /= out_h;
  const double rows_per_out = double(src.height) / out_h;
  const double work = double(out_w) * (src.height * double(tx.stride) + out_h * mean_taps_y) +
                      double(in_w) * src.height;
  if (threads == 0) threads = detail::threads_for(work);

  // Bands small enough that their rows (at most about 4 MiB) stay in the last-level cache, and
  // numerous enough that every thread gets a few of them.
  const size_t row_cost = size_t(out_w) * sizeof(f4);
  const double max_rows = std::max(1.0, (4.0 * 1024 * 1024 / row_cost - ty.stride) / rows_per_out);
  size_t band = (out_h + threads * 4 - 1) / (threads * 4);
  band = std::clamp<size_t>(band, 1, size_t(max_rows));

  detail::parallel_for(out_h, band, threads, [&](size_t y0, size_t y1) {
    int32_t lo = ty.first[y0], hi = 0;
    for (size_t y = y0; y < y1; ++y) {
      lo = std::min(lo, ty.first[y]);
      hi = std::max(hi, ty.first[y] + ty.count[y]);
    }
    f4* row = scratch(t_row, in_w);
    f4* mid = scratch(t_mid, size_t(hi - lo) * out_w);
    f4* acc = scratch(t_acc, out_w);
    for (int32_t sy = lo; sy < hi; ++sy) {
      load_row<T, C>(src.data.data() + size_t(sy) * src_stride, in_w, row);
      filter_row(row, tx, out_w, mid + size_t(sy - lo) * out_w);
    }
    for (size_t y = y0; y < y1; ++y) {
      const float* w = &ty.weight[y * ty.stride];
      const f4* base = mid + size_t(ty.first[y] - lo) * out_w;
      std::fill(acc, acc + out_w, f4{0.f, 0.f, 0.f, 0.f});
      for (int k = 0; k < ty.count[y]; ++k) {
        const float wk = w[k];
        const f4* r = base + size_t(k) * out_w;
        for (uint32_t x = 0; x < out_w; ++x) acc[x] += wk * r[x];
      }
      store_row<T, C>(acc, out_w, dst.data.data() + y * dst_stride);
    }
  });
}

}  // namespace

Size fit_size(uint32_t width, uint32_t height, uint32_t bw, uint32_t bh) {
  if (width == 0 || height == 0) return {width, height};
  const double ratio = std::min(double(bw) / width, double(bh) / height);
  auto side = [&](uint32_t v) {
    double r = std::round(double(v) * ratio);  // halves away from zero
    return uint32_t(std::max(1.0, r));
  };
  return {side(width), side(height)};
}

Image detail::resize_with_threads(const Image& img, uint32_t w, uint32_t h, Filter filter,
                                  unsigned threads) {
  w = std::max<uint32_t>(w, 1);
  h = std::max<uint32_t>(h, 1);
  if (img.width == w && img.height == h) return img;
  Image out;
  out.width = w;
  out.height = h;
  out.layout = img.layout;
  detail::allocate_pixels(out.data, out.row_bytes() * h);
  if (img.width == 0 || img.height == 0 || img.data.size() < img.row_bytes() * img.height)
    return out;  // nothing to sample from

  const Taps tx = make_taps(img.width, w, filter);
  const Taps ty = make_taps(img.height, h, filter);
  switch (img.layout) {
    case Layout::L8: resample<uint8_t, 1>(img, out, tx, ty, threads); break;
    case Layout::LA8: resample<uint8_t, 2>(img, out, tx, ty, threads); break;
    case Layout::RGB8: resample<uint8_t, 3>(img, out, tx, ty, threads); break;
    case Layout::RGBA8: resample<uint8_t, 4>(img, out, tx, ty, threads); break;
    case Layout::L16: resample<uint16_t, 1>(img, out, tx, ty, threads); break;
    case Layout::LA16: resample<uint16_t, 2>(img, out, tx, ty, threads); break;
    case Layout::RGB16: resample<uint16_t, 3>(img, out, tx, ty, threads); break;
    case Layout::RGBA16: resample<uint16_t, 4>(img, out, tx, ty, threads); break;
    case Layout::RGB32F: resample<float, 3>(img, out, tx, ty, threads); break;
    case Layout::RGBA32F: resample<float, 4>(img, out, tx, ty, threads); break;
  }
  return out;
}

Image resize_exact(const Image& img, uint32_t w, uint32_t h, Filter filter) {
  return detail::resize_with_threads(img, w, h, filter, 0);
}

Image fit(const Image& img, uint32_t bw, uint32_t bh, Filter filter) {
  if (img.width == bw && img.height == bh) return img;
  if (img.width == 0 || img.height == 0) return img;
  const Size s = fit_size(img.width, img.height, bw, bh);
  return resize_exact(img, s.width, s.height, filter);
}

}  // namespace zelvora_server::pipeline
