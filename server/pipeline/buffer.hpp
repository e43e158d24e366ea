// Pixel buffers. A decoded photo is tens of megabytes of fresh memory, and touching it page by page
// costs a fault per 4 KiB page; on some virtual machines that alone takes longer than decoding.
// Asking for transparent huge pages before the first touch turns thousands of faults into a few
// dozen. The memory is the vector's own: nothing changes for whoever frees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <new>
#include <utility>

#include <sys/mman.h>

namespace zelvora_server::pipeline::detail {

// Makes `v` hold `n` zero bytes, backed by huge pages where the system offers them.
inline void allocate_pixels(std::vector<uint8_t>& v, size_t n) {
  v.clear();
  v.reserve(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  if (n >= 2 * kHuge) {
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(v.data()) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(v.data()) + n) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#endif
  v.resize(n);
}

// Bytes in a mapping of their own, handed back to the system when freed. Blocks of megabytes that
// come and go with every photo would otherwise settle in the arena of whichever thread freed them
// and stay there.
class MappedBytes {
 public:
  MappedBytes() = default;
  // Throws std::bad_alloc when the system has no memory to give.
  explicit MappedBytes(size_t n) : size_(n) {
    if (n == 0) return;
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
  }
  MappedBytes(MappedBytes&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedBytes& operator=(MappedBytes&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~MappedBytes() {
    if (data_) munmap(data_, size_);
  }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace zelvora_server::pipeline::detail
