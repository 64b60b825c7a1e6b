#include "quelmar/util/huge_pages.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quelmar::util {

void advise_huge_pages(const void* p, size_t bytes, size_t reserved) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  reserved = std::max(reserved, bytes);
  // Below two huge pages the TLB gain is too small to pay for the collapse.
  if (p == nullptr || reserved < 2 * kHuge) return;
  const auto whole_pages = [&](size_t len) -> std::pair<uintptr_t, uintptr_t> {
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + len) & ~(kHuge - 1);
    return {begin, std::max(begin, end)};
  };
  const auto [begin, end] = whole_pages(reserved);
  if (end <= begin) return;
  if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) != 0) return;
#ifndef MADV_COLLAPSE
  constexpr int MADV_COLLAPSE = 25;  // Linux 6.1; older kernels reject it with EINVAL
#endif
  const auto [used_begin, used_end] = whole_pages(bytes);
  if (used_end > used_begin) (void)madvise(reinterpret_cast<void*>(used_begin), used_end - used_begin, MADV_COLLAPSE);
#else
  (void)p;
  (void)bytes;
  (void)reserved;
#endif
}

}  // namespace quelmar::util
