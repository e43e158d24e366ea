// The thumbnail and web copy of a photo in one go.
//
// A JPEG is decoded row by row into a rolling window (the ring) a few hundred rows deep. The two
// copies' resamplers cut their work into tiles, each reading a known range of stored rows; a tile
// is handed to the thread pool as soon as the decoder has written its last row, so the copies take
// shape on the other cores while the one decoding thread works through the file. The decoder only
// waits when it is a full ring ahead of the oldest unfinished tile, and then it runs waiting tiles
// itself, so the work finishes even with no other thread free. Each copy is encoded the moment its
// last tile is done, side by side with whatever is still running.
//
// Rows are never turned at full size: the resamplers read them in upright order (resize.hpp), which
// gives the same pixels as turning first.
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "server/image/buffer.hpp"
#include "server/image/decode.hpp"
#include "server/image/exif.hpp"
#include "server/image/image.hpp"
#include "server/image/resize.hpp"

namespace zelvora_server::image {

namespace {

class CopyJob final : public detail::RowSink {
 public:
  explicit CopyJob(int orientation) : turn_(detail::turn_of(orientation)) {}
  ~CopyJob() noexcept override { stop(); }

  bool begin(uint32_t w, uint32_t h, Layout layout, char* reason, size_t reason_size) noexcept override {
    if (!detail::decoded_size_ok(w, h, layout, reason, reason_size)) return false;
    return setup(w, h, layout, nullptr, reason, reason_size);
  }

  uint8_t* row(uint32_t y) noexcept override {
    if (y >= release_ + ring_rows_) wait_for_room(y);
    return ring_.data() + size_t(y % ring_rows_) * stride_;
  }

  void done(uint32_t end) noexcept override {
    std::lock_guard lock(m_);
    launch_upto(end);
  }

  // Resamples an image decoded whole (PNG, WebP) and waits for both copies.
  bool whole(const Image& img, char* reason, size_t reason_size) noexcept {
    if (!setup(img.width, img.height, img.layout, &img, reason, reason_size)) return false;
    done(img.height);
    stop();
    return true;
  }

  // After the decoder's last row: waits until both copies are resampled and encoded.
  void finish() noexcept { stop(); }

  // After a failed decoding: drops the tiles that have not started and waits for the others.
  void abort() noexcept {
    aborted_.store(true);
    stop();
  }

  Result<Copies> take(std::optional<int64_t> taken_at) {
    if (failure_) std::rethrow_exception(failure_);
    Target& web = targets_[kWeb];
    Target& thumb = targets_[kThumb];
    if (!web.jpeg || !thumb.jpeg) return Error("copies were not finished");
    if (!*web.jpeg) return std::move(*web.jpeg).error();
    if (!*thumb.jpeg) return std::move(*thumb.jpeg).error();
    Copies c;
    c.width = turn_.swap ? h_ : w_;
    c.height = turn_.swap ? w_ : h_;
    c.taken_at = taken_at;
    c.web = std::move(web.r->output());
    c.web_jpeg = std::move(web.jpeg->value());
    c.thumb_jpeg = std::move(thumb.jpeg->value());
    return c;
  }

 private:
  static constexpr int kWeb = 0, kThumb = 1;

  struct Target {
    std::optional<detail::Resampler> r;
    int quality = 0;
    size_t left = 0;  // tiles not finished, guarded by m_
    std::optional<Result<std::vector<uint8_t>>> jpeg;
  };
  struct Item {
    int target;
    uint32_t tile;
    uint32_t row_lo, row_hi;
  };

  bool setup(uint32_t w, uint32_t h, Layout layout, const Image* whole, char* reason, size_t reason_size) noexcept {
    try {
      w_ = w;
      h_ = h;
      const uint32_t uw = turn_.swap ? h : w, uh = turn_.swap ? w : h;
      const unsigned parts = 4 * detail::pipeline_threads();
      const struct {
        int index;
        uint32_t box;
        Filter filter;
        int quality;
      } specs[] = {{kWeb, kWebBox, kWebFilter, kWebQuality}, {kThumb, kThumbBox, kThumbFilter, kThumbQuality}};
      uint32_t window = 1;
      for (const auto& s : specs) {
        // An upright image of exactly the box's size gets identity taps: every sample is copied as
        // it is, which is what fitting it does.
        const Size size = fit_size(uw, uh, s.box, s.box);
        Target& t = targets_[s.index];
        t.r.emplace(w, h, layout, turn_, size.width, size.height, s.filter, parts);
        t.quality = s.quality;
        t.left = t.r->tiles();
        window = std::max(window, t.r->window());
        for (size_t i = 0; i < t.r->tiles(); ++i)
          order_.push_back({s.index, uint32_t(i), t.r->first_row(i), t.r->end_row(i)});
      }
      // Tiles go out in the order in which the decoder completes their rows.
      std::stable_sort(order_.begin(), order_.end(), [](const Item& a, const Item& b) { return a.row_hi < b.row_hi; });
      finished_.assign(order_.size(), 0);
      window_ = window;
      stride_ = size_t(w) * channels(layout) * bytes_per_sample(layout);
      if (whole) {
        rows_ = detail::Rows{whole->data.data(), stride_, 0};
      } else {
        // Room for the widest tile's rows, a chunk the decoder writes at once, and as much again to
        // run ahead of the tiles.
        ring_rows_ = std::min(h, 2 * window + 32);
        ring_ = detail::MappedBytes(size_t(ring_rows_) * stride_);
        rows_ = detail::Rows{ring_.data(), stride_, ring_rows_};
      }
      return true;
    } catch (const std::bad_alloc&) {
      std::snprintf(reason, reason_size, "out of memory for %u x %u pixels", w, h);
      return false;
    }
  }

  // Hands out, in order, the tiles whose rows are all below `end`. Needs m_.
  void launch_upto(uint32_t end) noexcept {
    try {
      while (next_ < order_.size() && order_[next_].row_hi <= end) {
        queue_.push_back(next_);
        tasks_.run([this] { run_queued(); });
        ++next_;
      }
    } catch (...) {
      fail_locked(std::current_exception());
    }
  }

  void run_queued() noexcept {
    size_t i;
    {
      std::lock_guard lock(m_);
      if (queue_.empty()) return;  // the decoder ran it while waiting for room
      i = queue_.front();
      queue_.pop_front();
    }
    run_tile(i);
  }

  void run_tile(size_t i) noexcept {
    const Item& item = order_[i];
    Target& t = targets_[item.target];
    if (!aborted_.load()) {
      try {
        t.r->run(item.tile, rows_);
      } catch (...) {
        fail(std::current_exception());
      }
    }
    {
      std::lock_guard lock(m_);
      finished_[i] = 1;
      if (--t.left == 0 && !aborted_.load()) {
        try {
          tasks_.run([this, &t] { encode(t); });
        } catch (...) {
          fail_locked(std::current_exception());
        }
      }
    }
    cv_.notify_all();
  }

  void encode(Target& t) noexcept {
    try {
      t.jpeg.emplace(encode_jpeg(t.r->output(), t.quality));
    } catch (...) {
      fail(std::current_exception());
    }
  }

  void fail(std::exception_ptr e) noexcept {
    std::lock_guard lock(m_);
    fail_locked(e);
  }
  void fail_locked(std::exception_ptr e) noexcept {
    if (!failure_) failure_ = e;
    aborted_.store(true);
  }

  // The lowest stored row a tile still needs (h_ when none does). Needs m_.
  uint32_t release_point() {
    while (low_ < order_.size() && finished_[low_]) ++low_;
    uint32_t r = h_;
    for (size_t i = low_; i < order_.size(); ++i) {
      // Tiles are sorted by their last row and read at most window_ rows, so none further on
      // starts lower.
      if (order_[i].row_hi >= r + window_) break;
      if (!finished_[i]) r = std::min(r, order_[i].row_lo);
    }
    return r;
  }

  // The decoder is a whole ring ahead of the oldest unfinished tile: it runs waiting tiles itself,
  // or sleeps until a running one finishes. A tile not yet handed out never holds it up: the ring
  // is deeper than any tile's rows plus the decoder's chunk.
  void wait_for_room(uint32_t y) noexcept {
    std::unique_lock lock(m_);
    for (;;) {
      release_ = release_point();
      if (y < release_ + ring_rows_) return;
      if (!queue_.empty()) {
        const size_t i = queue_.front();
        queue_.pop_front();
        lock.unlock();
        run_tile(i);
        lock.lock();
        continue;
      }
      cv_.wait(lock);
    }
  }

  void stop() noexcept {
    try {
      tasks_.wait();
    } catch (...) {
      fail(std::current_exception());
    }
  }

  detail::Turn turn_;
  uint32_t w_ = 0, h_ = 0;
  size_t stride_ = 0;
  Target targets_[2];
  std::vector<Item> order_;
  uint32_t window_ = 1;

  detail::MappedBytes ring_;
  uint32_t ring_rows_ = 0;
  detail::Rows rows_;
  uint32_t release_ = 0;  // the decoder's last known release point; only it reads or writes this

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<size_t> queue_;     // handed out, not started
  std::vector<char> finished_;   // per entry of order_
  size_t next_ = 0;              // order_[0, next_) handed out
  size_t low_ = 0;               // order_[0, low_) finished
  std::atomic<bool> aborted_{false};
  std::exception_ptr failure_;   // guarded by m_ while tasks run
  tbb::task_group tasks_;
};

}  // namespace

Result<Copies> make_copies(std::span<const uint8_t> original) {
  const detail::ExifFacts facts = detail::read_exif(detail::find_exif_block(original));
  CopyJob job(facts.orientation);
  if (detail::is_jpeg(original)) {
    zelvora::Status decoded = detail::decode_jpeg_rows(original, job);
    if (!decoded) {
      job.abort();
      return std::move(decoded).error().context(kDecodeErrorText);
    }
    job.finish();
  } else {
    Result<Image> img = decode_image(original);
    if (!img) return std::move(img).error().context(kDecodeErrorText);
    char reason[128];
    if (!job.whole(*img, reason, sizeof reason)) return Error(reason);
  }
  return job.take(facts.taken_at);
}

}  // namespace zelvora_server::image
