// Pixel buffers. A decoded photo is tens of megabytes of fresh memory, and touching it page by page
// costs a fault per 4 KiB page; on some virtual machines that alone takes longer than decoding.
// Asking for transparent huge pages before the first touch turns thousands of faults into a few
// dozen. The memory is the vector's own: nothing changes for whoever frees it.
//
// Where big blocks live matters as much. glibc maps a block of its own only above a threshold that
// rises to the size of the largest mapped block ever freed (up to 32 MiB); below it, a block comes
// from the arena of the thread that allocates it, and when freed it stays in that arena for the
// next allocation there. Copies of photos are made on whichever of the blocking pool's threads is
// free, so every one of them would end up keeping a web copy's worth of memory: hundreds of
// megabytes after an import. Pixel buffers of a megabyte or more therefore ask for at least that
// 32 MiB ceiling, which always gets a mapping of its own, handed back when freed; only the pages
// actually used are ever touched.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <new>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace zelvora_server::image::detail {

// Blocks from this size on are allocated so that malloc maps them on their own (see above).
inline constexpr size_t kOwnMappingFrom = size_t(1) << 20;
inline constexpr size_t kMallocMapCeiling = size_t(32) << 20;

// Makes `v` hold `n` zero bytes, backed by huge pages where the system offers them.
inline void allocate_pixels(std::vector<uint8_t>& v, size_t n) {
  v.clear();
  if (n >= kOwnMappingFrom && v.capacity() < kMallocMapCeiling) {
    std::vector<uint8_t>().swap(v);
    v.reserve(std::max(n, kMallocMapCeiling));
  } else {
    v.reserve(n);
  }
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  if (n >= 2 * kHuge) {
    // The mapping reaches to the capacity, so the last huge page may reach past the pixels.
    const uintptr_t at = reinterpret_cast<uintptr_t>(v.data());
    const uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = std::min((at + n + kHuge - 1) & ~(kHuge - 1), (at + v.capacity()) & ~(kHuge - 1));
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#endif
  v.resize(n);
}

// Bytes in a mapping of their own, handed back to the system when freed. Blocks of megabytes that
// come and go with every photo would otherwise settle in the arena of whichever thread freed them
// and stay there. These buffers are always filled, so their pages are made present up front: small
// blocks in one call, big ones as huge pages (a fault per 2 MiB rather than per 4 KiB; on this
// kind of virtual machine fresh memory costs over a millisecond per megabyte in 4 KiB pages).
class MappedBytes {
 public:
  MappedBytes() = default;
  // Throws std::bad_alloc when the system has no memory to give.
  explicit MappedBytes(size_t n) : data_(map(n)), size_(n) {}
  MappedBytes(MappedBytes&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedBytes& operator=(MappedBytes&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~MappedBytes() {
    if (data_) munmap(data_, mapped_length(size_));
  }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  // Grows or shrinks to n bytes, keeping the first min(n, size()) bytes (the data may move).
  // Throws std::bad_alloc when the system has no memory to give.
  void resize(size_t n) {
    if (n == size_) return;
    if (!data_ || n == 0) {
      *this = MappedBytes(n);
      return;
    }
    if (mapped_length(n) == mapped_length(size_)) {
      size_ = n;
      return;
    }
    // Moved or grown, the block may lose its huge-page alignment: a new one, then the bytes over.
    MappedBytes bigger(n);
    std::memcpy(bigger.data_, data_, std::min(n, size_));
    *this = std::move(bigger);
  }

 private:
  static constexpr size_t kHugePage = size_t(2) << 20;

  // The length of the mapping behind a block of n bytes: big blocks end on a huge-page boundary
  // too, so that their tail is not left in small pages.
  static size_t mapped_length(size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (n >= kHugePage) return (n + kHugePage - 1) & ~(kHugePage - 1);
#endif
    return n;
  }

  static uint8_t* map(size_t n) {
    if (n == 0) return nullptr;
    const size_t length = mapped_length(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (n >= kHugePage) {
      // A start on a huge-page boundary: a huge page more is mapped, and the ends cut off.
      void* p = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      const uintptr_t raw = reinterpret_cast<uintptr_t>(p);
      const uintptr_t start = (raw + kHugePage - 1) & ~(kHugePage - 1);
      if (start > raw) munmap(p, start - raw);
      munmap(reinterpret_cast<void*>(start + length), raw + kHugePage - start);  // start < raw + kHugePage
      madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
      return reinterpret_cast<uint8_t*>(start);
    }
#endif
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace zelvora_server::image::detail
