// The separable resampler behind fit, fit_upright, resize_exact and the photo copies.
//
// Each output sample is a normalised weighted sum of source samples around its centre, the centre of
// output pixel i lying at (i + 0.5) * scale - 0.5 in source coordinates. When shrinking, the kernel
// is stretched by the reduction factor so that every source pixel contributes (no aliasing); when
// enlarging it keeps its natural width. Taps that fall outside the image are dropped and the
// remaining weights renormalised, which keeps flat borders flat.
//
// The upright image's rows are filtered first, then its columns, in float: every output value is
// ((0 + w0*s0) + w1*s1) + ... over its row taps, and the same over its column taps of those row
// results. The turn only decides where a source sample is read from. When upright rows are stored
// rows, a tile filters the stored rows it needs across, then combines them; when upright rows are
// stored columns, a tile first combines stored rows (the upright row pass, done down the stored
// columns), then filters those results across. Both give the same sums in the same order as turning
// first. Neighbouring tiles recompute a few source rows rather than share them, so no value depends
// on how the work is cut or which thread does it. Pixels travel as four float lanes (unused lanes
// zero), so one tap is one vector multiply and one add for every layout (two pixels to a vector in
// the AVX2 build), and several independent sums run side by side instead of one long chain of
// dependent additions.
#include "server/image/resize.hpp"

// The wide vectors below never cross a function boundary (everything that handles them is inlined
// into the two builds of the tile kernels), so the ABI note about passing them is moot.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <type_traits>

#include "server/image/buffer.hpp"
#include "server/image/image.hpp"

namespace zelvora_server::image {

namespace detail {

namespace {

using f4 = float __attribute__((vector_size(16)));

// Tiles read at most this many stored rows (unless one output sample alone needs more), which
// bounds both the scratch of a tile and the rows a decoder must keep for it.
constexpr uint32_t kMaxWindow = 192;
// Scratch buffers of one tile stay around this size, so that they live in the core's cache.
constexpr size_t kScratchPixels = (1u << 20) / sizeof(f4);
// Output samples across per tile.
constexpr uint32_t kStrip = 256;
// Stored rows filtered side by side.
constexpr int kRowsAtOnce = 8;

double kernel(Filter f, double x) {
  x = std::fabs(x);
  if (f == Filter::Triangle) return x < 1.0 ? 1.0 - x : 0.0;
  if (x >= 3.0) return 0.0;
  if (x < 1e-12) return 1.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

double radius(Filter f) { return f == Filter::Triangle ? 1.0 : 3.0; }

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

// The source indices [lo, hi) that outputs [o0, o1) read.
std::pair<uint32_t, uint32_t> reach(const Taps& t, uint32_t o0, uint32_t o1) {
  int32_t lo = t.first[o0], hi = 0;
  for (uint32_t o = o0; o < o1; ++o) {
    lo = std::min(lo, t.first[o]);
    hi = std::max(hi, t.first[o] + t.count[o]);
  }
  return {uint32_t(lo), uint32_t(hi)};
}

template <class T, int C>
__attribute__((always_inline)) inline f4 load_px(const uint8_t* p) {
  T s[C];
  std::memcpy(s, p, sizeof s);
  f4 v = {0.f, 0.f, 0.f, 0.f};
  for (int c = 0; c < C; ++c) v[c] = float(s[c]);
  return v;
}

// Four bytes as four floats in one go; `keep` zeroes the lanes past the pixel's channels. Every
// sample of a photo goes through here at least once per copy, so it matters that this is a handful
// of instructions rather than a conversion per channel.
__attribute__((always_inline)) inline f4 load_px4(const uint8_t* p, __m128 keep) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  const __m128i zero = _mm_setzero_si128();
  __m128i v = _mm_cvtsi32_si128(int(w));
  v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(v, zero), zero);
  return f4(_mm_and_ps(_mm_cvtepi32_ps(v), keep));
}

// Four 8-bit RGB pixels at a time for the AVX2 build: one 16-byte load, one shuffle into four
// padded pixels, two widenings to floats. `p` points at the first byte of the lowest stored column
// of the four; `reverse` takes them highest column first. Reads 16 bytes from `p`.
__attribute__((target("avx2"), always_inline)) inline void load_rgb8_x4(const uint8_t* p, bool reverse, f4* out) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i forward = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i backward = _mm_setr_epi8(9, 10, 11, -1, 6, 7, 8, -1, 3, 4, 5, -1, 0, 1, 2, -1);
  const __m128i px = _mm_shuffle_epi8(bytes, reverse ? backward : forward);
  const __m256 lo = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(px));
  const __m256 hi = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(px, 8)));
  _mm256_storeu_ps(reinterpret_cast<float*>(out), lo);
  _mm256_storeu_ps(reinterpret_cast<float*>(out + 2), hi);
}

// The 8-bit RGB case of load_span in groups of four, as long as their 16-byte load stays inside
// the row; the few pixels at its end go one by one.
__attribute__((target("avx2"), noinline)) void load_span_rgb8_avx2(const uint8_t* row, uint32_t width, uint32_t u0,
                                                                   uint32_t n, bool flip, f4* out) {
  uint32_t i = 0;
  if (!flip) {
    // Stored column u0 + i; the load reaches 5 1/3 pixels on.
    for (; i + 4 <= n && u0 + i + 6 <= width; i += 4) load_rgb8_x4(row + size_t(u0 + i) * 3, false, out + i);
    for (; i < n; ++i) out[i] = load_px<uint8_t, 3>(row + size_t(u0 + i) * 3);
  } else {
    // Stored columns c down to c - 3, c = width - 1 - u0 - i; the load starts at c - 3.
    for (; i + 4 <= n && u0 + i >= 2; i += 4) load_rgb8_x4(row + size_t(width - 4 - u0 - i) * 3, true, out + i);
    for (; i < n; ++i) out[i] = load_px<uint8_t, 3>(row + size_t(width - 1 - u0 - i) * 3);
  }
}

// n samples of one stored row from upright index u0 on, upright index u being stored column
// (flip ? width - 1 - u : u).
template <class T, int C, bool Wide>
__attribute__((always_inline)) inline void load_span(const uint8_t* row, uint32_t width, uint32_t u0, uint32_t n,
                                                     bool flip, f4* out) {
  constexpr ptrdiff_t P = ptrdiff_t(sizeof(T)) * C;
  const ptrdiff_t step = flip ? -P : P;
  const uint8_t* p = row + (flip ? ptrdiff_t(width - 1 - u0) : ptrdiff_t(u0)) * P;
  if constexpr (std::is_same_v<T, uint8_t> && C == 3 && Wide) {
    load_span_rgb8_avx2(row, width, u0, n, flip, out);
  } else if constexpr (std::is_same_v<T, uint8_t> && C >= 3) {
    // Three-channel pixels are read four bytes at a time, which must not run past the row's last
    // pixel: that one is read the slow way.
    const __m128 keep = _mm_castsi128_ps(_mm_set_epi32(C == 4 ? -1 : 0, -1, -1, -1));
    uint32_t i = 0, end = n;
    if (C == 3 && flip && u0 == 0 && n > 0) out[i++] = load_px<T, C>(p), p += step;
    if (C == 3 && !flip && u0 + n == width && n > 0) --end;
    for (; i < end; ++i, p += step) out[i] = load_px4(p, keep);
    if (end < n) out[end] = load_px<T, C>(p);
  } else {
    for (uint32_t i = 0; i < n; ++i, p += step) out[i] = load_px<T, C>(p);
  }
}

template <class T>
__attribute__((always_inline)) inline T to_sample(float v) {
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
__attribute__((always_inline)) inline void store_px(f4 v, uint8_t* dst) {
  T s[C];
  for (int c = 0; c < C; ++c) s[c] = to_sample<T>(v[c]);
  std::memcpy(dst, s, sizeof s);
}

// With AVX, two pixels share one wide vector; without it, a vector holds one pixel (the compiler's
// emulation of wide vectors on SSE is slower than plain four-lane code). `Wide` picks which. Either
// way every lane sees the same multiplies and adds in the same order.
using f8 = float __attribute__((vector_size(32)));

#define ZV_ALWAYS_INLINE inline __attribute__((always_inline))

ZV_ALWAYS_INLINE f8 pair(f4 a, f4 b) { return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7); }
ZV_ALWAYS_INLINE f4 low(f8 v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3); }
ZV_ALWAYS_INLINE f4 high(f8 v) { return __builtin_shufflevector(v, v, 4, 5, 6, 7); }
ZV_ALWAYS_INLINE f8 load2(const f4* p) {
  f8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// For the N rows r at once and every output x in [c0, c1):
//   sink(r, x, sum over k of w[k] * src[r][first[x] + k - base]),  k ascending from zero.
// With Wide, rows go in pairs, one per half of a wide vector.
template <int N, bool Wide, class Sink>
ZV_ALWAYS_INLINE void filter_rows(const f4* const* src, uint32_t base, const Taps& t, uint32_t c0, uint32_t c1,
                                  Sink&& sink) {
  for (uint32_t x = c0; x < c1; ++x) {
    const float* w = &t.weight[size_t(x) * t.stride];
    const ptrdiff_t f = ptrdiff_t(t.first[x]) - ptrdiff_t(base);
    const int n = t.count[x];
    if constexpr (N == 1 || !Wide) {
      f4 acc[N];
      for (int r = 0; r < N; ++r) acc[r] = f4{0.f, 0.f, 0.f, 0.f};
      for (int k = 0; k < n; ++k) {
        const float wk = w[k];
        for (int r = 0; r < N; ++r) acc[r] += wk * src[r][f + k];
      }
      for (int r = 0; r < N; ++r) sink(r, x, acc[r]);
    } else {
      f8 acc[N / 2];
      for (int r = 0; r < N / 2; ++r) acc[r] = f8{};
      for (int k = 0; k < n; ++k) {
        const float wk = w[k];
        for (int r = 0; r < N / 2; ++r) acc[r] += wk * pair(src[2 * r][f + k], src[2 * r + 1][f + k]);
      }
      for (int r = 0; r < N / 2; ++r) {
        sink(2 * r, x, low(acc[r]));
        sink(2 * r + 1, x, high(acc[r]));
      }
    }
  }
}

// Runs filter_rows over `rows` rows, as many side by side as there are left (8, 4 or 1).
template <bool Wide, class Src, class Sink>
ZV_ALWAYS_INLINE void filter_rows_all(uint32_t rows, Src&& src_row, uint32_t base, const Taps& t, uint32_t c0,
                                      uint32_t c1, Sink&& sink) {
  uint32_t r = 0;
  auto group = [&]<int N>() __attribute__((always_inline)) {
    const f4* src[N];
    for (int i = 0; i < N; ++i) src[i] = src_row(r + i);
    const uint32_t r0 = r;
    filter_rows<N, Wide>(src, base, t, c0, c1,
                         [&](int i, uint32_t x, f4 v) __attribute__((always_inline)) { sink(r0 + i, x, v); });
    r += N;
  };
  while (rows - r >= kRowsAtOnce) group.template operator()<kRowsAtOnce>();
  while (rows - r >= 4) group.template operator()<4>();
  while (r < rows) group.template operator()<1>();
}

// sink(i, sum over k < n of w[k] * src[k * pitch + i]) for i < len, k ascending from zero.
template <bool Wide, class Sink>
ZV_ALWAYS_INLINE void sum_rows(const f4* src, size_t pitch, const float* w, int n, uint32_t len, Sink&& sink) {
  constexpr uint32_t B = 8;  // accumulators side by side
  uint32_t i = 0;
  if constexpr (Wide) {
    for (; i + 2 * B <= len; i += 2 * B) {
      f8 acc[B];
      for (uint32_t j = 0; j < B; ++j) acc[j] = f8{};
      for (int k = 0; k < n; ++k) {
        const float wk = w[k];
        const f4* s = src + size_t(k) * pitch + i;
        for (uint32_t j = 0; j < B; ++j) acc[j] += wk * load2(s + 2 * j);
      }
      for (uint32_t j = 0; j < B; ++j) {
        sink(i + 2 * j, low(acc[j]));
        sink(i + 2 * j + 1, high(acc[j]));
      }
    }
  } else {
    for (; i + B <= len; i += B) {
      f4 acc[B];
      for (uint32_t j = 0; j < B; ++j) acc[j] = f4{0.f, 0.f, 0.f, 0.f};
      for (int k = 0; k < n; ++k) {
        const float wk = w[k];
        const f4* s = src + size_t(k) * pitch + i;
        for (uint32_t j = 0; j < B; ++j) acc[j] += wk * s[j];
      }
      for (uint32_t j = 0; j < B; ++j) sink(i + j, acc[j]);
    }
  }
  for (; i < len; ++i) {
    f4 acc = {0.f, 0.f, 0.f, 0.f};
    for (int k = 0; k < n; ++k) acc += w[k] * src[size_t(k) * pitch + i];
    sink(i, acc);
  }
}

// Scratch rows of one tile. Kept between tiles and photos (fresh buffers of a megabyte would be
// paid for in page faults every time), at most a few more than there are threads.
struct Scratch {
  std::vector<f4> a, b;
  static f4* at_least(std::vector<f4>& v, size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
  }
};

class ScratchPool {
 public:
  std::unique_ptr<Scratch> take() {
    {
      std::lock_guard lock(m_);
      if (!free_.empty()) {
        auto s = std::move(free_.back());
        free_.pop_back();
        return s;
      }
    }
    return std::make_unique<Scratch>();
  }
  void give(std::unique_ptr<Scratch> s) {
    std::lock_guard lock(m_);
    if (free_.size() < pipeline_threads() + 2) free_.push_back(std::move(s));
  }

 private:
  std::mutex m_;
  std::vector<std::unique_ptr<Scratch>> free_;
};

ScratchPool& scratch_pool() {
  static ScratchPool* pool = new ScratchPool();  // never destroyed: threads may outlive statics
  return *pool;
}

struct ScratchLease {
  std::unique_ptr<Scratch> s = scratch_pool().take();
  ~ScratchLease() { scratch_pool().give(std::move(s)); }
  Scratch* operator->() const { return s.get(); }
};

}  // namespace

Turn turn_of(int orientation) {
  switch (orientation) {
    case 2: return {false, true, false};
    case 3: return {false, true, true};
    case 4: return {false, false, true};
    case 5: return {true, false, false};
    case 6: return {true, false, true};
    case 7: return {true, true, true};
    case 8: return {true, true, false};
    default: return {};
  }
}

unsigned pipeline_threads() { return unsigned(std::max(1, tbb::info::default_concurrency())); }

Resampler::Resampler(uint32_t stored_w, uint32_t stored_h, Layout layout, Turn turn, uint32_t out_w,
                     uint32_t out_h, Filter filter, unsigned parts)
    : sw_(stored_w), sh_(stored_h), layout_(layout), turn_(turn) {
  out_.width = out_w;
  out_.height = out_h;
  out_.layout = layout;
  allocate_pixels(out_.data, out_.row_bytes() * out_h);
  if (sw_ == 0 || sh_ == 0) return;  // nothing to sample from: the output stays zero

  const uint32_t na = turn.swap ? out_w : out_h;  // outputs along the stored rows' axis
  const uint32_t nc = turn.swap ? out_h : out_w;  // outputs along the stored columns' axis
  along_ = make_taps(sh_, na, filter);
  across_ = make_taps(sw_, nc, filter);
  const double scale_a = double(sh_) / na, scale_c = double(sw_) / nc;

  // Across: strips short enough that the stored samples they read fit the scratch.
  const double reach_limit = double(kScratchPixels) / kRowsAtOnce;
  uint32_t strip = std::min(nc, kStrip);
  strip = uint32_t(std::clamp((reach_limit - across_.stride) / scale_c, 1.0, double(strip)));
  const uint32_t strips = (nc + strip - 1) / strip;
  const double reach_c = strip * scale_c + across_.stride;

  // Along: bands that read at most kMaxWindow stored rows (which also bounds the rows a tile keeps
  // when upright rows are stored rows), whose combined rows fit the scratch when upright rows are
  // stored columns, and cut finer when the tiles would be too few for the threads.
  double band = std::max(1.0, (kMaxWindow - along_.stride) / scale_a);
  if (turn.swap) band = std::min(band, double(kScratchPixels) / reach_c);
  const uint32_t bands_wanted = (std::max(parts, 1u) + strips - 1) / strips;
  band = std::min(band, std::ceil(double(na) / bands_wanted));
  const uint32_t b = uint32_t(std::clamp(band, 1.0, double(na)));

  for (uint32_t a0 = 0; a0 < na; a0 += b) {
    const uint32_t a1 = std::min(na, a0 + b);
    const auto [ua_lo, ua_hi] = reach(along_, a0, a1);
    for (uint32_t c0 = 0; c0 < nc; c0 += strip) {
      const uint32_t c1 = std::min(nc, c0 + strip);
      const auto [uc_lo, uc_hi] = reach(across_, c0, c1);
      Tile t{a0, a1, c0, c1, ua_lo, ua_hi, uc_lo, uc_hi, 0, 0};
      t.row_lo = turn.flip_y ? sh_ - ua_hi : ua_lo;
      t.row_hi = turn.flip_y ? sh_ - ua_lo : ua_hi;
      window_ = std::max(window_, ua_hi - ua_lo);
      tiles_.push_back(t);
    }
  }
  // Stored columns converted at a time when a tile combines rows first.
  sub_ = uint32_t(std::max<size_t>(16, kScratchPixels / std::max(window_, 1u)));
}

template <class T, int C, bool Wide>
ZV_ALWAYS_INLINE void Resampler::run_along_rows(const Tile& t, const Rows& rows) {
  constexpr size_t P = sizeof(T) * C;
  const uint32_t nrows = t.ua_hi - t.ua_lo, span = t.uc_hi - t.uc_lo, width = t.c1 - t.c0;
  ScratchLease s;
  f4* src = Scratch::at_least(s->a, size_t(kRowsAtOnce) * span);
  f4* mid = Scratch::at_least(s->b, size_t(nrows) * width);

  // Upright rows across: mid[u - ua_lo][x - c0].
  auto src_row = [&](uint32_t r) {
    const uint32_t u = t.ua_lo + r;
    const uint32_t stored = turn_.flip_y ? sh_ - 1 - u : u;
    f4* buf = src + size_t(r % kRowsAtOnce) * span;
    load_span<T, C, Wide>(rows.row(stored), sw_, t.uc_lo, span, turn_.flip_x, buf);
    return static_cast<const f4*>(buf);
  };
  filter_rows_all<Wide>(nrows, src_row, t.uc_lo, across_, t.c0, t.c1,
                  [&](uint32_t r, uint32_t x, f4 v) { mid[size_t(r) * width + (x - t.c0)] = v; });

  // Then down: output row a from the mid rows its taps name.
  uint8_t* out = out_.data.data();
  const size_t out_stride = out_.row_bytes();
  for (uint32_t a = t.a0; a < t.a1; ++a) {
    uint8_t* dst = out + size_t(a) * out_stride + size_t(t.c0) * P;
    sum_rows<Wide>(mid + size_t(along_.first[a] - t.ua_lo) * width, width, &along_.weight[size_t(a) * along_.stride],
             along_.count[a], width, [&](uint32_t i, f4 v) { store_px<T, C>(v, dst + i * P); });
  }
}

template <class T, int C, bool Wide>
ZV_ALWAYS_INLINE void Resampler::run_along_columns(const Tile& t, const Rows& rows) {
  constexpr size_t P = sizeof(T) * C;
  const uint32_t nrows = t.ua_hi - t.ua_lo, span = t.uc_hi - t.uc_lo, band = t.a1 - t.a0;
  ScratchLease s;
  f4* win = Scratch::at_least(s->a, size_t(nrows) * sub_);
  f4* mid = Scratch::at_least(s->b, size_t(band) * span);

  // The upright row pass runs down the stored columns: mid[a - a0][u - uc_lo] combines, for upright
  // row u, the stored rows that output column a's taps name.
  for (uint32_t u0 = t.uc_lo; u0 < t.uc_hi; u0 += sub_) {
    const uint32_t m = std::min(sub_, t.uc_hi - u0);
    for (uint32_t ua = t.ua_lo; ua < t.ua_hi; ++ua) {
      const uint32_t stored = turn_.flip_y ? sh_ - 1 - ua : ua;
      load_span<T, C, Wide>(rows.row(stored), sw_, u0, m, turn_.flip_x, win + size_t(ua - t.ua_lo) * sub_);
    }
    for (uint32_t a = t.a0; a < t.a1; ++a) {
      f4* dst = mid + size_t(a - t.a0) * span + (u0 - t.uc_lo);
      sum_rows<Wide>(win + size_t(along_.first[a] - t.ua_lo) * sub_, sub_, &along_.weight[size_t(a) * along_.stride],
               along_.count[a], m, [&](uint32_t i, f4 v) { dst[i] = v; });
    }
  }

  // Then the upright column pass across those results; output (x = a, y = c).
  uint8_t* out = out_.data.data();
  const size_t out_stride = out_.row_bytes();
  filter_rows_all<Wide>(
      band, [&](uint32_t r) { return static_cast<const f4*>(mid + size_t(r) * span); }, t.uc_lo, across_, t.c0,
      t.c1, [&](uint32_t r, uint32_t c, f4 v) { store_px<T, C>(v, out + size_t(c) * out_stride + size_t(t.a0 + r) * P); });
}

// The tile kernels built twice: for any x86-64, and for processors with AVX2, where the wide
// vectors are single instructions. AVX2 alone brings no fused multiply-add, so both builds round
// every product and every sum the same way and give the same pixels.
template <class T, int C>
void Resampler::run_tile_base(const Tile& t, const Rows& rows) {
  if (turn_.swap)
    run_along_columns<T, C, false>(t, rows);
  else
    run_along_rows<T, C, false>(t, rows);
}

template <class T, int C>
__attribute__((target("avx2"))) void Resampler::run_tile_avx2(const Tile& t, const Rows& rows) {
  if (turn_.swap)
    run_along_columns<T, C, true>(t, rows);
  else
    run_along_rows<T, C, true>(t, rows);
}

namespace {
std::atomic<bool> g_baseline_only{false};
}  // namespace

void select_kernels(Kernels k) { g_baseline_only.store(k == Kernels::Baseline); }

void Resampler::run(size_t index, const Rows& rows) {
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  const bool avx2 = has_avx2 && !g_baseline_only.load(std::memory_order_relaxed);
  const Tile& t = tiles_[index];
  auto go = [&]<class T, int C>() {
    if (avx2)
      run_tile_avx2<T, C>(t, rows);
    else
      run_tile_base<T, C>(t, rows);
  };
  switch (layout_) {
    case Layout::L8: go.template operator()<uint8_t, 1>(); break;
    case Layout::LA8: go.template operator()<uint8_t, 2>(); break;
    case Layout::RGB8: go.template operator()<uint8_t, 3>(); break;
    case Layout::RGBA8: go.template operator()<uint8_t, 4>(); break;
    case Layout::L16: go.template operator()<uint16_t, 1>(); break;
    case Layout::LA16: go.template operator()<uint16_t, 2>(); break;
    case Layout::RGB16: go.template operator()<uint16_t, 3>(); break;
    case Layout::RGBA16: go.template operator()<uint16_t, 4>(); break;
    case Layout::RGB32F: go.template operator()<float, 3>(); break;
    case Layout::RGBA32F: go.template operator()<float, 4>(); break;
  }
}

void run_all(Resampler& r, const Image& stored, unsigned threads) {
  const Rows rows{stored.data.data(), stored.row_bytes(), 0};
  const size_t n = r.tiles();
  if (threads == 1 || n < 2) {
    for (size_t t = 0; t < n; ++t) r.run(t, rows);
    return;
  }
  auto body = [&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t t = range.begin(); t != range.end(); ++t) r.run(t, rows);
    });
  };
  if (threads == 0) {
    body();
  } else {
    tbb::task_arena arena{int(threads)};
    arena.execute(body);
  }
}

Image resize_with_threads(const Image& img, uint32_t w, uint32_t h, Filter filter, unsigned threads) {
  w = std::max<uint32_t>(w, 1);
  h = std::max<uint32_t>(h, 1);
  if (img.width == w && img.height == h) return img;
  const bool readable = img.width > 0 && img.height > 0 && img.data.size() >= img.row_bytes() * img.height;
  Resampler r(readable ? img.width : 0, readable ? img.height : 0, img.layout, Turn{}, w, h, filter,
              4 * (threads ? threads : pipeline_threads()));
  if (readable) run_all(r, img, threads);
  return std::move(r.output());
}

}  // namespace detail

Size fit_size(uint32_t width, uint32_t height, uint32_t bw, uint32_t bh) {
  if (width == 0 || height == 0) return {width, height};
  const double ratio = std::min(double(bw) / width, double(bh) / height);
  auto side = [&](uint32_t v) {
    double r = std::round(double(v) * ratio);  // halves away from zero
    return uint32_t(std::max(1.0, r));
  };
  return {side(width), side(height)};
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

Image fit_upright(const Image& stored, int orientation, uint32_t bw, uint32_t bh, Filter filter) {
  const detail::Turn turn = detail::turn_of(orientation);
  const uint32_t uw = turn.swap ? stored.height : stored.width;
  const uint32_t uh = turn.swap ? stored.width : stored.height;
  // An image of the box's size is copied, and one without pixels is returned as it is: turning
  // those whole costs no more than the copy.
  if ((uw == bw && uh == bh) || uw == 0 || uh == 0 || stored.data.size() < stored.row_bytes() * stored.height)
    return fit(apply_orientation(stored, orientation), bw, bh, filter);
  const Size s = fit_size(uw, uh, bw, bh);
  detail::Resampler r(stored.width, stored.height, stored.layout, turn, s.width, s.height, filter,
                      4 * detail::pipeline_threads());
  detail::run_all(r, stored, 0);
  return std::move(r.output());
}

}  // namespace zelvora_server::image
