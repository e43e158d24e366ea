// The resampler behind fit, resize_exact and the photo copies, internal to the pipeline module.
//
// A `Resampler` makes one fitted copy of a stored image, upright, straight from the stored pixels:
// the EXIF turn is folded into how stored pixels are addressed, so the full-size picture is never
// turned. The work is cut into tiles that may run in any order on any thread; each tile names the
// stored rows it reads, so that a caller can run it as soon as those rows are decoded. Every output
// value is computed by the same operations in the same order as resampling the turned image with
// `resize_exact` would compute it (rows of the upright image first, then its columns), so the copy
// has exactly the same pixels; and no value depends on the tiling or on which thread ran it.
#pragma once

#include <cstdint>
#include <vector>

#include "server/image/image.hpp"

namespace zelvora_server::image::detail {

// How the upright picture lies in the stored one. The upright axis that runs along stored rows'
// indices is "along"; the one that runs along stored columns is "across".
struct Turn {
  bool swap = false;    // upright rows are stored columns (orientations 5 to 8)
  bool flip_x = false;  // stored columns are taken right to left
  bool flip_y = false;  // stored rows are taken bottom to top
};
// The turn of an EXIF orientation; values outside 2..8 leave the image as it is.
Turn turn_of(int orientation);

// Stored rows by index. With `ring` > 0 row y lives in slot y % ring (a decoder's rolling window).
struct Rows {
  const uint8_t* base = nullptr;
  size_t stride = 0;
  uint32_t ring = 0;
  const uint8_t* row(uint32_t y) const { return base + size_t(ring ? y % ring : y) * stride; }
};

// Filter taps of every output index along one axis.
struct Taps {
  std::vector<int32_t> first;  // first source index
  std::vector<int32_t> count;  // number of taps, at least 1
  std::vector<float> weight;   // `stride` slots per output index, the first `count` used
  int stride = 1;
};

class Resampler {
 public:
  // A copy of out_w by out_h (upright) of a stored_w by stored_h image in `layout`, turned by
  // `turn`. `parts` is how many tiles the work should at least be cut into (about four per
  // thread that will run them). Allocates the output; throws std::bad_alloc when it cannot.
  Resampler(uint32_t stored_w, uint32_t stored_h, Layout layout, Turn turn, uint32_t out_w, uint32_t out_h,
            Filter filter, unsigned parts);

  size_t tiles() const { return tiles_.size(); }
  // The stored rows [first, end) that tile t reads.
  uint32_t first_row(size_t t) const { return tiles_[t].row_lo; }
  uint32_t end_row(size_t t) const { return tiles_[t].row_hi; }
  // The most stored rows any one tile reads.
  uint32_t window() const { return window_; }

  // Computes tile t from `rows`, writing its part of the output. Tiles may run concurrently.
  void run(size_t t, const Rows& rows);

  Image& output() { return out_; }

 private:
  struct Tile {
    uint32_t a0, a1;      // output indices along (stored rows' axis)
    uint32_t c0, c1;      // output indices across (stored columns' axis)
    uint32_t ua_lo, ua_hi;  // upright source indices along that the tile reads
    uint32_t uc_lo, uc_hi;  // upright source indices across that the tile reads
    uint32_t row_lo, row_hi;  // the stored rows behind ua_lo..ua_hi
  };

  template <class T, int C>
  void run_tile_base(const Tile& tile, const Rows& rows);
  template <class T, int C>
  void run_tile_avx2(const Tile& tile, const Rows& rows);
  template <class T, int C, bool Wide>
  void run_along_rows(const Tile& tile, const Rows& rows);
  template <class T, int C, bool Wide>
  void run_along_columns(const Tile& tile, const Rows& rows);

  uint32_t sw_, sh_;
  Layout layout_;
  Turn turn_;
  Taps along_, across_;
  std::vector<Tile> tiles_;
  uint32_t window_ = 0;
  uint32_t sub_ = 0;  // stored columns converted at a time when the upright rows are stored columns
  Image out_;
};

// Which build of the tile kernels runs: the best the processor has (the default), or the one for
// any x86-64. Both give the same pixels; tests check that they do.
enum class Kernels { Best, Baseline };
void select_kernels(Kernels k);

// Runs every tile of `r` over a whole stored image, on up to `threads` threads (0: as many as the
// machine has).
void run_all(Resampler& r, const Image& stored, unsigned threads);

// resize_exact with a fixed thread count (which also sets the tiling), for tests that check that
// the result depends on neither.
Image resize_with_threads(const Image& img, uint32_t w, uint32_t h, Filter filter, unsigned threads);

// Threads that the parallel loops of this module use.
unsigned pipeline_threads();

}  // namespace zelvora_server::image::detail
