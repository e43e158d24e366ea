// Pixel buffers. A decoded photo is tens of megabytes of fresh memory, and touching it page by page
// costs a fault per 4 KiB page; on some virtual machines that alone takes longer than decoding.
// Asking for transparent huge pages before the first touch turns thousands of faults into a few
// dozen. The memory is the vector's own: nothing changes for whoever frees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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

}  // namespace zelvora_server::pipeline::detail
